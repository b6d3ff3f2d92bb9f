#include "lib.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string_view>
#include <utility>

#include "auth/session.h"
#include "auth/token_store.h"
#include "base/log.h"
#include "base/memory.h"
#include "commands/command.h"
#include "download/manager.h"
#include "host/app_config.h"
#include "host/host.h"
#include "pipeline/manager.h"
#include "platform/data_protection.h"
#include "platform/instance_lock.h"
#include "queue/settings_row.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib";

// The program's 42 commands, by the length of their name and then in the order the dispatcher
// tries them. `state` is false only for the two that are handed no AppState.
struct Listed {
  std::string_view name;
  bool state;
};
constexpr std::array<Listed, 42> kCommands{{
    {"sign_in", true},
    {"sign_out", true},
    {"retry_job", true},
    {"pause_job", true},
    {"cancel_job", true},
    {"remove_job", true},
    {"resume_job", true},
    {"sign_in_2fa", true},
    {"get_all_jobs", true},
    {"get_settings", true},
    {"is_signed_in", true},
    {"get_projects", true},
    {"save_settings", true},
    {"get_user_info", true},
    {"switch_account", true},
    {"pause_download", true},
    {"retry_download", true},
    {"queue_downloads", true},
    {"start_downloads", true},
    {"resume_download", true},
    {"cancel_download", true},
    {"start_processing", true},
    {"pause_processing", true},
    {"get_download_url", true},
    {"has_refresh_token", false},
    {"get_project_media", true},
    {"get_download_jobs", true},
    {"add_files_to_queue", true},
    {"resolve_share_link", true},
    {"test_api_connection", true},
    {"check_agent_version", true},
    {"clear_completed_jobs", true},
    {"upload_processed_jobs", true},
    {"open_media_in_browser", true},
    {"save_last_used_project", true},
    {"queue_shared_downloads", true},
    {"check_hires_proxy_match", true},
    {"add_hires_file_to_queue", true},
    {"clear_pending_downloads", true},
    {"clear_completed_downloads", true},
    {"detect_hardware_encoder_cmd", false},
    {"upload_processed_jobs_with_settings", true},
}};

constexpr std::string_view kHasRefreshToken = "has_refresh_token";

const Listed* find_listed(std::string_view name) {
  if (name.size() < 7 || name.size() > 35) return nullptr;
  for (const Listed& c : kCommands) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// The bodies of every group, built once. A row whose name is not listed is never reachable.
const std::map<std::string_view, commands::Body>& bodies() {
  static const std::map<std::string_view, commands::Body> table = [] {
    std::map<std::string_view, commands::Body> t;
    for (auto group : {commands::queue_commands, commands::job_commands, commands::settings_commands,
                       commands::account_commands, commands::download_commands, commands::media_commands}) {
      for (commands::Row& row : group()) {
        if (!find_listed(row.name)) {
          log::error(kTarget, "Command row {} is not one of the program's commands", row.name);
          continue;
        }
        t.emplace(row.name, std::move(row.body));
      }
    }
    return t;
  }();
  return table;
}

void run_command(const commands::Body& body, host::Invocation& call, std::shared_ptr<AppState> state) {
  commands::Call c{call.name, call.args, std::move(state), call.app};
  try {
    const auto started = std::chrono::steady_clock::now();
    Result<std::string> answer = body(c);
    const auto body_time = std::chrono::steady_clock::now() - started;
    if (answer) {
      call.resolver.resolve_json(std::move(answer).value(), body_time);
    } else {
      call.resolver.reject(std::move(answer).take_error().message, body_time);
    }
  } catch (const std::exception& e) {
    call.resolver.reject("Command " + call.name + " failed: " + e.what());
  } catch (...) {
    call.resolver.reject("Command " + call.name + " failed");
  }
}

}  // namespace

Status setup(const std::shared_ptr<host::Host>& app) {
  // The protection key is resolved first, with its own deadline: the settings read below open
  // the stored api_key with it, under the store lock, which a keyring that does not answer must
  // never hold up. Without a key the protected values read as empty.
  if (Status s = platform::init_data_protection(); !s)
    log::error(kTarget, "Failed to initialize data protection: {}", s.error());
  auto opened = Database::open();
  if (!opened) return fail("Failed to initialize database: " + opened.error());
  auto db = std::make_shared<Locked<Database>>(std::move(opened).value());

  // The store lock is taken here and handed to the crash recovery, so that no command reaches
  // the store before interrupted jobs are set back.
  auto guard = db->lock();
  auto settings = std::make_shared<Locked<AppSettings>>(load_startup_settings(*guard));
  // Renewals speak only for the user these settings name (a refresh token bound to another one
  // is the trace of a sign-in cut before its settings were saved).
  auth::session().name_user(settings->lock()->user_email);

  auto queue_manager = std::make_shared<Locked<QueueManager>>(app, db, settings);
  auto download_manager = std::make_shared<Locked<DownloadManager>>(app, db, settings);
  app->state().manage(std::make_shared<AppState>(AppState{db, queue_manager, download_manager, settings}));
  spawn_crash_recovery(db, std::move(guard));
  return {};
}

bool invoke_handler(host::Invocation& call) {
  const Listed* listed = find_listed(call.name);
  if (!listed) return false;

  if (listed->name == kHasRefreshToken) {
    call.resolver.resolve_json(auth::has_stored_refresh_token() ? "true" : "false");
    return true;
  }

  auto found = bodies().find(listed->name);
  if (found == bodies().end()) return false;  // a listed name without a row is not found
  const commands::Body& body = found->second;

  std::shared_ptr<AppState> state;
  if (listed->state) {
    state = call.app ? call.app->state().try_get<AppState>() : nullptr;
    if (!state) {
      call.resolver.reject("The application state is not ready yet; command " + call.name + " cannot run");
      return true;
    }
  }

  spawn([&body, call = std::move(call), state = std::move(state)]() mutable {
    run_command(body, call, std::move(state));
  });
  return true;
}

host::HostOptions host_options() {
  host::HostOptions options;
  options.invoke = invoke_handler;
  options.setup = setup;
  return options;
}

Status claim_data_folder() {
  platform::LockRefusal why{};
  auto lock = platform::lock_app_data_dir(&why);
  if (!lock && why == platform::LockRefusal::HeldElsewhere) return std::move(lock).take_error();
  if (!lock) {
    // A folder that cannot be made or locked is no sign of a second agent: the store's own
    // opening reports an unusable folder, and a file system without locks still runs.
    log::warn(kTarget, "{}; going on without the lock", lock.error());
    return {};
  }
  // Held until the process ends: a destructor at exit would let a second agent in while this
  // one's workers may still write the store.
  static auto* held = new platform::DataFolderLock(std::move(lock).value());
  (void)held;
  return {};
}

int run(const WindowLoop& window_loop, const StartupErrorReport& report_startup_error) {
  keep_freed_memory();
  log::init_from_env();
  if (Status claimed = claim_data_folder(); !claimed) {
    std::fprintf(stderr, "%s\n", claimed.error().c_str());
    if (report_startup_error) report_startup_error(claimed.error());
    return 1;
  }
  Result<host::AppConfig> config = host::build_app_config_on_own_thread();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return host::kConfigFailureExitCode;
  }
  return window_loop(host_options(), *config);
}

}  // namespace quillfern
