// A shared state of the agent built by hand for the settings and account commands: its own
// folders (so the refresh token lives in the fallback file and the store in a temporary file),
// the settings pointed at an in-process fake cloud, and plain SQL on the store file on the side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/token_store.h"
#include "base/log.h"
#include "fakes/fake_cloud.h"
#include "lib.h"
#include "queue/persistence.h"
#include "settings.h"
#include "store/store_support.h"
#include "support/test_support.h"

namespace quillfern::test {

class AccountFixture : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  std::filesystem::path file = dir.path() / "quillfern.db";
  fake::FakeCloud cloud;
  AppState state;

  void SetUp() override {
    ASSERT_TRUE(cloud.start().ok());
    auto db = Database::open_at(file);
    ASSERT_TRUE(db.ok()) << db.error();
    state.db = std::make_shared<Locked<Database>>(std::move(db).value());
    AppSettings s = AppSettings::defaults();
    s.api_endpoint = cloud.base_url();
    state.settings = std::make_shared<Locked<AppSettings>>(std::move(s));
  }

  AppSettings settings() { return *state.settings->lock(); }
  template <class F>
  void edit_settings(F&& f) {
    auto g = state.settings->lock();
    f(*g);
  }
  // The settings as the store holds them now.
  AppSettings stored() {
    auto g = state.db->lock();
    auto s = g->load_settings();
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(s).value() : AppSettings{};
  }
  // Signed in as the seeded editor: access token in the settings, refresh token stored.
  fake::Session sign_in_as_editor() {
    auto session = cloud.state().open_session("editor@quillfern.test");
    auth::store_refresh_token(session.refresh_token);
    edit_settings([&](AppSettings& s) { s.api_key = session.access_token; });
    return session;
  }
  std::size_t calls(const std::string& route) const { return cloud.journal(route).size(); }
  // Makes every write of the settings row fail from now on.
  void break_settings_table() { RawSql(file).exec("DROP TABLE settings"); }
  void break_project_cache() { RawSql(file).exec("DROP TABLE project_cache"); }
  std::string base() const { return cloud.base_url(); }
};

// A port on 127.0.0.1 where nothing listens (a fake cloud that was started and stopped).
inline std::string unreachable_base_url() {
  fake::FakeCloud gone;
  if (!gone.start().ok()) return "http://127.0.0.1:9";
  const std::string url = gone.base_url();
  gone.stop();
  return url;
}

}  // namespace quillfern::test
