// Media of a project: the media list (answered by the upload group's route of the same path when
// it carries no search) and the download-URL lookup. The files themselves are
// served by the file host under "media/<media id>/<original|proxy>".
#include "fakes/fake_cloud_checks.h"
#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_cloud_state.h"
#include "fakes/fake_file_host.h"

namespace quillfern::fake {

std::string media_file_url(FileHost& files, const FakeMedia& media, const std::string& type) {
  const std::string name = "media/" + media.id + "/" + type;
  if (auto url = files.url(name)) return *url;
  if (type == "original" && !media.original_parts.empty()) return files.publish(name, join_files(media.original_parts));
  return files.publish(name, type == "proxy" ? media.proxy_bytes : media.original_bytes);
}

void answer_media_list(const Call& call, Reply& reply, const CloudState& state, const FakeProject& project) {
  if (call.query_param("per_page") != "1000" || call.query_param("thumbnail") != "true")
    return reply.error(400, "expected per_page=1000&thumbnail=true");
  nlohmann::json data = nlohmann::json::array();
  for (const auto& m : state.media_of(project.id)) {
    nlohmann::json item = {{"id", m.id},
                           {"filename", m.filename},
                           {"file_size", m.original_parts_size != 0 ? m.original_parts_size : m.original_bytes.size()},
                           {"thumbnail", "dGh1bWI="},
                           {"created_at", "2024-05-01T12:00:00+02:00"},
                           {"type", "video"},
                           {"storage_path", "projects/" + project.id + "/" + m.id}};
    item["proxy_filename"] = m.proxy_filename ? nlohmann::json(*m.proxy_filename) : nlohmann::json(nullptr);
    data.push_back(std::move(item));
  }
  reply.json(200, {{"data", data}});
}

void register_media_routes(Routes& routes, CloudState& state, FileHost& files) {
  routes.add("GET", "/api/project/{project}/media/{media}/download-url", [&state, &files](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto project = state.project(call.params.at("project"));
    if (!project || project->account_id != who->account_id) return reply.error(403, "Forbidden");
    const auto media = state.media(call.params.at("media"));
    if (!media || media->project_id != project->id) return reply.error(404, "Media not found");
    const auto type = call.query_param("type");
    if (!type || (*type != "original" && *type != "proxy")) return reply.error(400, "type must be original or proxy");
    if (*type == "proxy" && !media->proxy_filename) return reply.error(404, "This media has no proxy");
    const std::string filename = *type == "proxy" ? *media->proxy_filename : media->filename;
    // A presigned address of the storage: the signature in its query is a secret of its own.
    reply.json(200, {{"url", media_file_url(files, *media, *type)},
                     {"filename", filename},
                     {"type", *type},
                     {"has_proxy", media->proxy_filename.has_value()}});
  });
}

}  // namespace quillfern::fake
