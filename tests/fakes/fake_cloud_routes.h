// What a route of the fake cloud sees and answers, independent of the HTTP server underneath.
// A route group is one function that adds its routes (see fake_cloud.cpp for the list).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillfern::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Call {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::map<std::string, std::string> params;        // the {name} parts of the route pattern
  std::multimap<std::string, std::string> query_params;  // decoded
  HeaderList headers;  // as received (names as the client wrote them)
  std::string body;
  std::string base_url;  // "http://127.0.0.1:<port>"

  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;

  void json(int code, const nlohmann::json& value) {
    status = code;
    body = value.dump();
    content_type = "application/json";
  }
  // {"message": text}, the error form of the service.
  void error(int code, const std::string& message) { json(code, {{"message", message}}); }
  void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

using RouteHandler = std::function<void(const Call&, Reply&)>;

class Routes {
 public:
  // pattern: a path whose {name} parts match one segment each, e.g.
  // "/api/project/{project}/media/{media}/download-url". The route's name is "METHOD pattern".
  void add(std::string method, std::string pattern, RouteHandler handler);

  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    RouteHandler handler;
    std::string name() const { return method + " " + pattern; }
  };
  // The route that the method and path match, with its parameters, or null.
  const Route* match(const std::string& method, const std::string& path, std::map<std::string, std::string>& params) const;
  const std::vector<Route>& all() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

class CloudState;
class FileHost;

// The route groups of the fake cloud.
void register_auth_routes(Routes& routes, CloudState& state);
void register_account_routes(Routes& routes, CloudState& state);
void register_media_routes(Routes& routes, CloudState& state, FileHost& files);
void register_share_routes(Routes& routes, CloudState& state, FileHost& files);

struct FakeProject;
// The media list of GET /api/project/{project}/media without a search (the caller has checked
// the bearer token and the project).
void answer_media_list(const Call& call, Reply& reply, const CloudState& state, const FakeProject& project);

}  // namespace quillfern::fake
