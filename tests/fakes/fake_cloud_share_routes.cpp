// Share links: the media behind a token and a download URL of one of its files, both without
// any Authorization (a request that carries one is refused).
#include "fakes/fake_cloud_checks.h"
#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_cloud_state.h"
#include "fakes/fake_file_host.h"

namespace quillfern::fake {

// Defined in fake_cloud_media_routes.cpp and declared here by hand, so both signatures must change
// together or the link fails.
std::string media_file_url(FileHost& files, const FakeMedia& media, const std::string& type);

// The handlers keep references to state and files, so both must outlive the routes.
void register_share_routes(Routes& routes, CloudState& state, FileHost& files) {
  routes.add("GET", "/api/media/shared", [&state, &files](const Call& call, Reply& reply) {
    if (!check_no_authorization(call, reply)) return;
    // A missing token parameter is looked up as an empty one, so it ends in the same 404 as an
    // unknown token.
    const auto share = state.share(call.query_param("token").value_or(""));
    if (!share) return reply.error(404, "Share link not found or expired");
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : share->media_ids) {
      const auto m = state.media(id);
      // A share may name media that the state doesn't hold; they are left out and the list gets
      // shorter.
      if (!m) continue;
      // Building the entry publishes the original on the file host if it has no URL yet; later
      // requests get the same URL again.
      nlohmann::json item = {{"filename", m->filename},
                             {"mimetype", "video/quicktime"},
                             {"thumbnail", nullptr},
                             {"download_url", media_file_url(files, *m, "original")},
                             {"has_proxy", m->proxy_filename.has_value()},
                             {"has_original", true}};
      // The key is present even without a proxy, with null as its value.
      item["proxy_filename"] = m->proxy_filename ? nlohmann::json(*m->proxy_filename) : nlohmann::json(nullptr);
      data.push_back(std::move(item));
    }
    reply.json(200, {{"data", data}, {"email", share->email ? nlohmann::json(*share->email) : nlohmann::json(nullptr)},
                     {"message", nullptr}});
  });

  routes.add("GET", "/api/media/shared/download-url", [&state, &files](const Call& call, Reply& reply) {
    if (!check_no_authorization(call, reply)) return;
    const auto share = state.share(call.query_param("token").value_or(""));
    if (!share) return reply.error(404, "Share link not found or expired");
    const auto filename = call.query_param("filename").value_or("");
    const auto type = call.query_param("type").value_or("");
    if (type != "original" && type != "proxy") return reply.error(400, "type must be original or proxy");
    // The file is found by the name of the original, also when the proxy is wanted:
    // filename=clip.mov with type=proxy answers with "clip_proxy.mp4". If two media of the share
    // have the same filename, the first in media_ids wins.
    for (const auto& id : share->media_ids) {
      const auto m = state.media(id);
      if (!m || m->filename != filename) continue;
      // This has to come before the next line, which dereferences proxy_filename for a proxy.
      if (type == "proxy" && !m->proxy_filename) return reply.error(404, "This media has no proxy");
      const std::string served = type == "proxy" ? *m->proxy_filename : m->filename;
      return reply.json(200, {{"data", {{"download_url", media_file_url(files, *m, type)}, {"filename", served}}},
                              {"message", nullptr}});
    }
    reply.error(404, "No such file in this share");
  });
}

}  // namespace quillfern::fake
