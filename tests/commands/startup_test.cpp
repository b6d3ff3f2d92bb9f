// Start-up: the store, the settings row and the crash recovery before the first command answers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "commands/browser_host_process.h"
#include "host/recording_backend.h"
#include "lib.h"
#include "pipeline/manager.h"
#include "platform/data_protection.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "queue/settings_row.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using nlohmann::json;

std::filesystem::path store_file(const test::TempDir& home) { return home / "data" / "com.quillfern.proxy" / "quillfern.db"; }

Database make_store(const test::TempDir& home) {
  std::filesystem::create_directories(store_file(home).parent_path());
  auto db = Database::open_at(store_file(home));
  EXPECT_TRUE(db) << db.error();
  return std::move(db).value();
}

// key -> value of every settings row.
std::map<std::string, std::string> settings_rows(Database& db) {
  std::map<std::string, std::string> rows;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db.connection(), "SELECT key, value FROM settings", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    rows[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
  }
  sqlite3_finalize(s);
  return rows;
}

void put_settings_row(Database& db, const std::string& text) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db.connection(), "INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', ?1)", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
}

struct InProcess {
  explicit InProcess(const test::TempDir& home)
      : h("HOME", home.path().c_str()), d("XDG_DATA_HOME", (home / "data").c_str()), t(host_options()) {}
  std::shared_ptr<AppState> state() { return t.host->state().try_get<AppState>(); }
  test::ScopedEnv h, d;
  host::test::TestHost t;
};

TEST(Startup, FreshStoreUsesTheDefaultsAndWritesNoSettings) {
  test::TempDir home;
  InProcess p(home);
  ASSERT_TRUE(p.t.host->run_setup());
  auto state = p.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->settings->lock(), AppSettings::defaults());
  EXPECT_TRUE(settings_rows(*state->db->lock()).empty());
  // Nothing runs until the page asks for it.
  auto qm = state->queue_manager->lock();
  EXPECT_FALSE(qm->is_running->load());
  EXPECT_FALSE(qm->is_paused->load());
}

// The protection key is resolved before the store is opened: the settings load opens the stored
// api_key under the store lock, and a keyring lookup there would hold every command up. Once
// resolved, opening and protecting the key never ask the keyring again.
TEST(Startup, TheProtectionKeyIsResolvedBeforeTheStoreIsOpened) {
  struct Case {
    const char* what;
    std::string api_key;  // stored before the run; empty: a fresh home
  } cases[] = {{"fresh home", ""}, {"stored api_key", "key-of-an-earlier-run"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    test::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    AppSettings mine = AppSettings::defaults();
    mine.api_key = c.api_key;
    if (!c.api_key.empty()) {
      Database db = make_store(home);
      ASSERT_TRUE(db.save_settings(mine));
    }
    platform::detail::forget_data_protection_keys();
    std::mutex m;
    std::vector<bool> store_existed;  // one entry per lookup
    platform::detail::set_earlier_key_lookup([&](std::stop_token) -> std::optional<std::string> {
      std::lock_guard lock(m);
      store_existed.push_back(std::filesystem::exists(store_file(home)));
      return std::nullopt;
    });
    {
      InProcess p(home);
      ASSERT_TRUE(p.t.host->run_setup());
      EXPECT_EQ(p.state()->settings->lock()->api_key, c.api_key);
      mine.api_key = "key-saved-in-this-run";
      auto text = mine.serialize();
      ASSERT_TRUE(text);
      const host::Answer saved = p.t.call("save_settings", {{"settings", json::parse(*text)}});
      ASSERT_TRUE(saved.ok) << saved.text;
    }
    platform::detail::set_earlier_key_lookup({});
    std::lock_guard lock(m);
    ASSERT_EQ(store_existed.size(), 1u);
    EXPECT_EQ(store_existed[0], !c.api_key.empty());
    EXPECT_TRUE(std::filesystem::exists(home / "config" / "com.quillfern.proxy"));
  }
}

TEST(Startup, StoredSettingsAreLoaded) {
  test::TempDir home;
  AppSettings mine = AppSettings::defaults();
  mine.default_project_id = "p-7";
  mine.max_concurrent_jobs = 5;
  {
    Database db = make_store(home);
    ASSERT_TRUE(db.save_settings(mine));
  }
  InProcess p(home);
  ASSERT_TRUE(p.t.host->run_setup());
  EXPECT_EQ(*p.state()->settings->lock(), mine);
}

TEST(Startup, UnreadableSettingsRowIsKeptAsideOnceAndNeverLogged) {
  struct Case {
    const char* what;
    std::string row;
    std::string message_part;
  } cases[] = {
      {"required key missing", R"({"api_key":"secret-text-1","max_concurrent_jobs":2})", "missing field `api_endpoint`"},
      {"not JSON", "secret-text-2 {", "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    {
      Database db = make_store(home);
      put_settings_row(db, c.row);
    }
    for (int run = 0; run < 2; ++run) {
      log::Capture logs;
      InProcess p(home);
      ASSERT_TRUE(p.t.host->run_setup());
      auto state = p.state();
      EXPECT_EQ(*state->settings->lock(), AppSettings::defaults());
      auto rows = settings_rows(*state->db->lock());
      ASSERT_EQ(rows.size(), 2u) << "run " << run;
      EXPECT_EQ(rows["app_settings"], c.row);
      bool kept = false;
      for (auto& [key, value] : rows) kept |= key.rfind("app_settings_unreadable_", 0) == 0 && value == c.row;
      EXPECT_TRUE(kept);
      EXPECT_TRUE(logs.contains(c.message_part));
      EXPECT_FALSE(logs.contains("secret-text"));
      bool logged_error = false;
      for (auto& r : logs.records()) logged_error |= r.level == log::Level::Error && r.message.find(c.message_part) != std::string::npos;
      EXPECT_TRUE(logged_error);
    }
  }
}

// The managers send their events through the host, and the host's registry holds the state that
// holds the managers: once the run has ended neither may keep the other, and the store with
// them, alive.
TEST(Startup, TheHostAndTheStateAreLetGoWhenTheRunEnds) {
  test::TempDir home;
  std::weak_ptr<host::Host> host;
  std::weak_ptr<AppState> state;
  {
    InProcess p(home);
    ASSERT_TRUE(p.t.host->run_setup());
    host = p.t.host;
    state = p.state();
    ASSERT_FALSE(state.expired());
  }
  // The crash recovery started by setup may still hold its handles for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!host.expired() || !state.expired()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(host.expired());
  EXPECT_TRUE(state.expired());
}

TEST(Startup, StoreThatCannotBeOpenedFailsSetup) {
  test::TempDir home;
  test::write_file(home / "data", "a file where the data folder should be");
  InProcess p(home);
  Status s = p.t.host->run_setup();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("Failed to initialize database: ", 0), 0u) << s.error();
  EXPECT_FALSE(p.state());
}

TEST(Startup, BrowserHostEndsWhenTheStoreCannotBeOpened) {
  test::TempDir home;
  test::write_file(home / "data", "a file where the data folder should be");
  test::BrowserHostProcess host(home.path());
  EXPECT_FALSE(host.started());
  EXPECT_EQ(host.exit_code(), 1);
  EXPECT_NE(host.stderr_text().find("Failed to initialize database: "), std::string::npos) << host.stderr_text();
}

// One agent per data folder. While one runs, a second start on the same folder ends with exit
// code 1 and the error text before it opens the store: its crash recovery would set the running
// agent's upload back to pending and both would process it. Once the first is killed, the next
// start goes ahead (the kernel let the lock go) and recovers the job.
TEST(Startup, SecondAgentOnTheSameDataFolderEndsBeforeTouchingIt) {
  test::TempDir home;
  test::TempDir other_home;
  const std::map<std::string, std::string> same_data{{"XDG_DATA_HOME", (home / "data").string()}};
  test::BrowserHostProcess first(home.path());
  ASSERT_TRUE(first.started()) << first.stderr_text();
  // Answered only once the first agent's own recovery has let the store go.
  ASSERT_TRUE(first.ipc("get_all_jobs").ok);

  QueueJob job = QueueJob::create("/clips/a.mov", 10, "p1", ProcessingMode::Normal, false, JobType::Proxy,
                                  std::nullopt, std::nullopt);
  job.status = JobStatus::Uploading;
  job.progress = 40.0;
  {
    auto db = Database::open_at(store_file(home));
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->insert_job(job));
  }

  test::BrowserHostProcess second(other_home.path(), same_data);
  ASSERT_FALSE(second.started()) << "a second agent runs on the same data folder";
  EXPECT_EQ(second.exit_code(), 1);
  const std::string text = "Another Quillfern Agent is already running with the data folder " +
                           (home / "data" / "com.quillfern.proxy").string() + ". Close it before starting a new one.\n";
  EXPECT_EQ(second.stderr_text(), text);

  auto jobs = first.ipc("get_all_jobs");
  ASSERT_TRUE(jobs.ok) << jobs.error;
  ASSERT_EQ(jobs.value.size(), 1u);
  EXPECT_EQ(jobs.value[0]["status"], "uploading") << "the second start recovered the first agent's job";

  first.kill_now();
  test::BrowserHostProcess third(other_home.path(), same_data);
  ASSERT_TRUE(third.started()) << third.stderr_text();
  jobs = third.ipc("get_all_jobs");
  ASSERT_TRUE(jobs.ok) << jobs.error;
  ASSERT_EQ(jobs.value.size(), 1u);
  EXPECT_EQ(jobs.value[0]["status"], "pending");
}

TEST(Startup, InterruptedJobsAreSetBackBeforeTheFirstAnswer) {
  test::TempDir home;
  std::map<std::string, JobStatus> stored;
  {
    Database db = make_store(home);
    for (JobStatus s : {JobStatus::Encoding, JobStatus::Uploading, JobStatus::Pending, JobStatus::Processed}) {
      QueueJob job = QueueJob::create("/clips/a.mov", 10, "p1", ProcessingMode::Normal, false, JobType::Proxy, std::nullopt, std::nullopt);
      job.status = s;
      job.progress = 40.0;
      ASSERT_TRUE(db.insert_job(job));
      stored[job.id] = s;
    }
  }
  test::BrowserHostProcess host(home.path());
  ASSERT_TRUE(host.started()) << host.stderr_text();
  auto jobs = host.ipc("get_all_jobs");
  ASSERT_TRUE(jobs.ok) << jobs.error;
  ASSERT_EQ(jobs.value.size(), 4u);
  for (const json& j : jobs.value) {
    JobStatus before = stored.at(j["id"]);
    std::string expected = before == JobStatus::Encoding || before == JobStatus::Uploading ? "pending"
                           : before == JobStatus::Pending                                  ? "pending"
                                                                                           : "processed";
    EXPECT_EQ(j["status"], expected) << j.dump();
    // An interrupted encode starts again; an interrupted upload keeps its progress.
    EXPECT_EQ(j["progress"], before == JobStatus::Encoding ? 0.0 : 40.0) << j.dump();
  }
  // Pending jobs wait for start_processing.
  EXPECT_EQ(host.stderr_text().find("Queue manager started"), std::string::npos);
}

// A store that fails at start (busy, I/O; here its table is out of reach for a moment) is asked
// again; the stored settings are used once it answers.
TEST(Startup, FailingStoreIsAskedAgainBeforeTheDefaults) {
  test::TempDir home;
  AppSettings mine = AppSettings::defaults();
  mine.default_project_id = "kept";
  Database db = make_store(home);
  ASSERT_TRUE(db.save_settings(mine));
  auto hide = [&] { ASSERT_EQ(sqlite3_exec(db.connection(), "ALTER TABLE settings RENAME TO settings_away", nullptr, nullptr, nullptr), SQLITE_OK); };
  struct RestoringClock : Clock {
    sqlite3* db;
    int sleeps = 0;
    int restore_at = 1;
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds) override {
      if (++sleeps == restore_at) sqlite3_exec(db, "ALTER TABLE settings_away RENAME TO settings", nullptr, nullptr, nullptr);
    }
  } clock;
  clock.db = db.connection();

  hide();
  log::Capture logs;
  AppSettings loaded = load_startup_settings(db, 5, std::chrono::milliseconds(1), clock);
  EXPECT_EQ(loaded, mine);
  EXPECT_EQ(clock.sleeps, 1);
  EXPECT_EQ(settings_rows(db).size(), 1u);

  // Out of reach at every attempt: the defaults, with the store's error logged; nothing kept aside.
  hide();
  clock.sleeps = 0;
  clock.restore_at = 100;
  AppSettings fallback = load_startup_settings(db, 3, std::chrono::milliseconds(1), clock);
  EXPECT_EQ(fallback, AppSettings::defaults());
  EXPECT_EQ(clock.sleeps, 2);
  EXPECT_TRUE(logs.contains("Failed to load settings, using the defaults: "));
  ASSERT_EQ(sqlite3_exec(db.connection(), "ALTER TABLE settings_away RENAME TO settings", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(settings_rows(db).size(), 1u);
}

}  // namespace
}  // namespace quillfern
