// Media of a project: the download-URL lookup.
#include "fakes/fake_cloud_checks.h"
#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_cloud_state.h"

namespace quillfern::fake {

void register_media_routes(Routes& routes, CloudState& state) {
  routes.add("GET", "/api/project/{project}/media/{media}/download-url", [&state](const Call& call, Reply& reply) {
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
    reply.json(200, {{"url", call.base_url + "/storage/media/" + media->id + "/" + *type +
                                 "?X-Fake-Signature=sig-" + media->id + "-" + *type},
                     {"filename", filename},
                     {"type", *type},
                     {"has_proxy", media->proxy_filename.has_value()}});
  });
}

}  // namespace quillfern::fake
