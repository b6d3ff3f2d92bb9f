/*
 * Checks how the store keeps application settings and the offline project list in a real SQLite
 * file. A test opens a Database on a file in its own folder, calls it, and in many cases looks at
 * or alters the same file through a separate RawSql connection, which sees only what has been
 * committed. Settings are one JSON text under the key app_settings, with the token inside it
 * sealed on save and opened on load. That sealing depends on XDG_CONFIG_HOME, which the fixture
 * points into the test folder and two tests redirect. Both suite names are aliases of one fixture,
 * so they share its setup but no data.
 */
#include <fmt/core.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "platform/data_protection.h"
#include "store/store_support.h"

namespace quillfern::test {
namespace {

using SettingsStore = StoreFixture;

AppSettings signed_in() {
  AppSettings s = AppSettings::defaults();
  // Ends in a readable word, so that a test can search the stored text for this tail as well as
  // for the whole token.
  s.api_key = "eyJhbGciOiJIUzI1NiJ9.access-token";
  s.user_name = "Ada";
  s.max_concurrent_jobs = 3;
  s.accounts = {Account{"acc-1", "Studio", "admin"}};
  return s;
}

// Reads over its own connection, so it returns committed text only, and "<no row>" when the
// settings were never saved.
std::string stored_value(const std::filesystem::path& file) {
  return RawSql(file).one("SELECT value FROM settings WHERE key = 'app_settings'");
}

// The stored JSON text with api_key replaced by the given value.
std::string stored_with_key(const std::string& key) {
  AppSettings s = signed_in();
  s.api_key = key;
  return s.serialize().value();
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. JSON text may
// hold such quotes, which would otherwise end the literal early.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

TEST_F(SettingsStore, WithoutARowTheDefaultsLoad) {
  auto db = open();
  auto s = db.load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, AppSettings::defaults());
  // Loading must not write the defaults back as a row.
  EXPECT_EQ(RawSql(file).one("SELECT count(*) FROM settings"), "0");
}

// Another program holding the file in an exclusive transaction no longer fails the read: the
// store reads the last committed row beside it.
TEST_F(SettingsStore, AnotherWriterDoesNotHideTheStoredRow) {
  auto db = open();
  ASSERT_TRUE(db.save_settings(signed_in()));
  RawSql other(file);
  other.exec("BEGIN EXCLUSIVE");
  // The pending delete makes the two states differ: a read that saw it would find no row and
  // return the defaults. The rollback comes after the load, so the load runs while the transaction
  // is open.
  other.exec("DELETE FROM settings");
  auto s = db.load_settings();
  other.exec("ROLLBACK");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, signed_in());
}

// A read that the engine fails is an error, never the defaults, which the next save would
// write over the user's row.
TEST_F(SettingsStore, AFailedReadIsAnErrorNotTheDefaults) {
  struct Case {
    const char* what;
    // Runs after the save and before the load. It is given the store's own connection because an
    // SQLite length limit holds for one connection, not for the file.
    std::function<void(Database&)> spoil;
    const char* error;
  };
  // The 16-byte limit is set only once the row is stored, so the save succeeds and the read meets
  // a value that is too long. The second case damages the file instead. Editing sqlite_master does
  // not by itself tell other connections, so the changed schema_version is what makes the store's
  // connection drop its cached schema and parse the bad root page.
  const std::vector<Case> cases = {
      {"value beyond the connection's length limit",
       [](Database& db) { sqlite3_limit(db.connection(), SQLITE_LIMIT_LENGTH, 16); }, "string or blob too big"},
      {"table pointing at a page that does not exist",
       [this](Database&) {
         RawSql other(file);
         other.exec("PRAGMA writable_schema=ON");
         other.exec("UPDATE sqlite_master SET rootpage = 9999 WHERE name = 'settings'");
         other.exec("PRAGMA schema_version = 1000");
       },
       "malformed database schema (settings) - invalid rootpage"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new database. The side files go with it, since a leftover
    // write-ahead log belongs to the deleted file. The previous pass's connection is already
    // closed, as db lives inside the loop.
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    auto db = open();
    ASSERT_TRUE(db.save_settings(signed_in()));
    c.spoil(db);
    auto s = db.load_settings();
    // The message may dereference s, because it is evaluated only when the assertion fails, that
    // is, when s holds a value.
    ASSERT_FALSE(s) << c.what << ": loaded " << s->api_endpoint;
    EXPECT_EQ(s.error(), c.error) << c.what;
  }
}

TEST_F(SettingsStore, ARowThatIsNotJsonIsAnError) {
  auto db = open();
  RawSql(file).exec("INSERT INTO settings (key, value) VALUES ('app_settings', 'garbage')");
  auto s = db.load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "expected value at line 1 column 1");
}

// X'...' is a BLOB literal, and SQLite does not turn it into text on insert. The type of the value
// decides here: text that does not parse is an error, while a value of another type counts as no
// settings.
TEST_F(SettingsStore, ARowThatIsNoTextGivesTheDefaults) {
  auto db = open();
  RawSql(file).exec("INSERT INTO settings (key, value) VALUES ('app_settings', X'7B7D')");
  auto s = db.load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, AppSettings::defaults());
}

TEST_F(SettingsStore, TokenIsStoredProtectedAndReadsBackPlain) {
  auto db = open();
  const AppSettings s = signed_in();
  ASSERT_TRUE(db.save_settings(s));
  // The second save must replace the row, which the count of 1 confirms.
  ASSERT_TRUE(db.save_settings(s));
  EXPECT_EQ(RawSql(file).one("SELECT count(*) FROM settings"), "1");

  const std::string raw = stored_value(file);
  EXPECT_EQ(raw.find(s.api_key), std::string::npos);
  EXPECT_EQ(raw.find("access-token"), std::string::npos);
  // Takes in the field name and the opening quote, so the encoded part starts right after it and
  // runs to the next quote, a character base64 does not use.
  const std::string marker = "\"api_key\":\"dpapi:";
  const auto at_key = raw.find(marker);
  ASSERT_NE(at_key, std::string::npos) << raw;
  const auto start = at_key + marker.size();
  const std::string encoded = raw.substr(start, raw.find('"', start) - start);
  auto sealed = base64::decode(encoded);
  ASSERT_TRUE(sealed) << encoded;
  // Opened with the platform call and not through the store, which proves that the row holds a
  // value sealed for this user.
  auto opened = platform::unprotect_for_user(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, s.api_key);
  // Everything else is the record's own JSON text.
  AppSettings stored_form = s;
  stored_form.api_key = "dpapi:" + encoded;
  EXPECT_EQ(raw, stored_form.serialize().value());

  auto loaded = db.load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, s);
}

TEST_F(SettingsStore, EmptyTokenStaysEmpty) {
  auto db = open();
  AppSettings s = signed_in();
  s.api_key = "";
  ASSERT_TRUE(db.save_settings(s));
  // An empty token is stored as an empty string without the dpapi: marker, so there is nothing to
  // open on load.
  EXPECT_NE(stored_value(file).find("\"api_key\":\"\""), std::string::npos);
  auto loaded = db.load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, s);
}

// A value without the marker is taken as the token itself, so rows holding a plain token still
// load, and saving the loaded settings replaces it with the sealed form.
TEST_F(SettingsStore, PlainTokenIsReadAndProtectedAtTheNextSave) {
  auto db = open();
  RawSql(file).exec("INSERT INTO settings (key, value) VALUES ('app_settings', " +
                    sql_text(stored_with_key("plain-token")) + ")");
  auto loaded = db.load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->api_key, "plain-token");
  ASSERT_TRUE(db.save_settings(*loaded));
  EXPECT_EQ(stored_value(file).find("plain-token"), std::string::npos);
  EXPECT_NE(stored_value(file).find("dpapi:"), std::string::npos);
}

TEST_F(SettingsStore, TokenThatDoesNotUnprotectReadsAsSignedOut) {
  // A value protected under another user's key, as in a file copied from another account.
  std::string foreign;
  {
    // A different configuration folder gives a different key. The inner block limits the override
    // to the sealing, so the loads below use the fixture's own key.
    ScopedEnv other{"XDG_CONFIG_HOME", (dir.path() / "other-user").c_str()};
    auto sealed = platform::protect_for_user("someone else's token");
    ASSERT_TRUE(sealed);
    foreign = "dpapi:" + base64::encode(*sealed);
  }
  // The values fail at different stages: sealed under a wrong key, characters outside the base64
  // alphabet, valid base64 that was never sealed, and nothing after the marker.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another user's key", foreign},
      {"not base64", "dpapi:%%%"},
      {"base64 of junk", "dpapi:" + base64::encode("junk bytes that were never protected")},
      {"marker only", "dpapi:"},
  };
  for (const auto& [what, value] : cases) {
    SCOPED_TRACE(what);
    auto db = open();
    // The file is shared by all passes: the first inserts the row and later ones overwrite it.
    RawSql(file).exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', " +
                      sql_text(stored_with_key(value)) + ")");
    auto loaded = db.load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->api_key, "");
    // Only the token is lost; the other settings must survive, and the load still counts as a
    // success.
    AppSettings expected = signed_in();
    expected.api_key = "";
    EXPECT_EQ(*loaded, expected);
  }
}

// A token that cannot be protected is never stored in the clear: the save fails and the row
// stored before stays as it was.
TEST_F(SettingsStore, TokenThatCannotBeProtectedFailsTheSave) {
  auto db = open();
  AppSettings before = signed_in();
  before.api_key = "";
  ASSERT_TRUE(db.save_settings(before));
  const std::string stored_before = stored_value(file);

  // A regular file where a folder is expected stops a key file from being made below it, even for
  // root, whom permission bits would not stop.
  write_file(dir.path() / "not-a-folder", "x");
  ScopedEnv config_is_a_file{"XDG_CONFIG_HOME", (dir.path() / "not-a-folder").c_str()};
  const AppSettings s = signed_in();
  auto r = db.save_settings(s);
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix. Only the fixed start is compared, since the rest
  // comes from the failure underneath.
  EXPECT_EQ(r.error().rfind("Failed to protect the access token: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find(s.api_key), std::string::npos);
  EXPECT_EQ(stored_value(file), stored_before);
  EXPECT_EQ(RawSql(file).one("SELECT count(*) FROM settings"), "1");
}

TEST_F(SettingsStore, SettingsThatCannotBeWrittenStoreNothing) {
  auto db = open();
  AppSettings s = signed_in();
  // The byte 0xFF never occurs in valid UTF-8, so this path has no JSON form and the save must
  // fail before a row is written.
  s.cache_directory = std::string("/cache/\xff");
  auto r = db.save_settings(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(RawSql(file).one("SELECT count(*) FROM settings"), "0");
}

// ---- Project cache. ----

using ProjectCache = StoreFixture;

TEST_F(ProjectCache, ReplacesTheListAndOrdersByBytes) {
  auto db = open();
  ASSERT_TRUE(db.cache_projects({{"old", "Old", std::nullopt, true}}));
  // Started after the first call, so only the log line of the replacement is captured.
  log::Capture capture;
  const std::vector<CachedProject> projects = {
      {"1", "beta", "editor", true},
      {"2", "Alpha", std::nullopt, false},
      {"3", "alpha", "owner", true},
  };
  ASSERT_TRUE(db.cache_projects(projects));
  EXPECT_TRUE(capture.has(log::Level::Info, "Cached 3 projects for offline access",
                          "quillfern_proxy_client_lib::queue::persistence"));
  auto got = db.get_cached_projects();
  ASSERT_TRUE(got) << got.error();
  // Byte order puts capitals first: 'A' is 65, 'a' 97 and 'b' 98, giving Alpha, alpha, beta. The
  // row "old" must be gone.
  EXPECT_EQ(*got, (std::vector<CachedProject>{projects[1], projects[2], projects[0]}));
  // The time depends on the clock, so it is only checked to be valid RFC 3339.
  auto cached_at = parse_rfc3339(RawSql(file).one("SELECT cached_at FROM project_cache WHERE id = '1'"));
  EXPECT_TRUE(cached_at);
}

TEST_F(ProjectCache, EmptyListEmptiesTheCache) {
  auto db = open();
  ASSERT_TRUE(db.cache_projects({{"1", "One", std::nullopt, true}}));
  log::Capture capture;
  // An empty list is a normal replacement: it succeeds, drops the earlier rows and logs a count of
  // 0.
  ASSERT_TRUE(db.cache_projects({}));
  EXPECT_TRUE(capture.has(log::Level::Info, "Cached 0 projects for offline access"));
  auto got = db.get_cached_projects();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// All or nothing: a list that cannot be stored whole leaves the old cache as it was.
TEST_F(ProjectCache, RepeatedIdFailsAndKeepsTheOldCache) {
  auto db = open();
  const std::vector<CachedProject> old = {{"a", "Kept A", std::nullopt, true}, {"b", "Kept B", "viewer", false}};
  ASSERT_TRUE(db.cache_projects(old));
  std::vector<CachedProject> list;
  for (int i = 0; i < 300; ++i) list.push_back({fmt::format("p{}", i), "P", std::nullopt, true});
  // The clash sits at the far end: p0 to p298 are valid on their own, so a store that committed
  // row by row would leave them behind.
  list[299].id = "p0";
  auto r = db.cache_projects(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: project_cache.id");
  auto got = db.get_cached_projects();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, old);
  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(db.cache_projects({{"c", "C", std::nullopt, true}}));
  EXPECT_EQ(RawSql(file).one("SELECT group_concat(id) FROM project_cache"), "c");
}

// The whole list is one commit (one sync), not one per project.
TEST_F(ProjectCache, ListIsOneCommit) {
  auto db = open();
  int commits = 0;
  // SQLite calls the hook at each commit on this connection. It must return 0, since any other
  // value turns the commit into a rollback.
  sqlite3_commit_hook(
      db.connection(), [](void* n) { ++*static_cast<int*>(n); return 0; }, &commits);
  std::vector<CachedProject> list;
  for (int i = 0; i < 300; ++i) list.push_back({fmt::format("p{}", i), fmt::format("P{}", i), std::nullopt, true});
  ASSERT_TRUE(db.cache_projects(list));
  // Removed because the hook points at the local counter, which is destroyed before db.
  sqlite3_commit_hook(db.connection(), nullptr, nullptr);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(RawSql(file).one("SELECT count(*) FROM project_cache"), "300");
}

TEST_F(ProjectCache, CanEditReadsAsAThirtyTwoBitFlag) {
  auto db = open();
  ASSERT_TRUE(db.cache_projects({{"1", "One", std::nullopt, false}}));
  RawSql(file).exec("UPDATE project_cache SET can_edit = 2");
  auto got = db.get_cached_projects();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE((*got)[0].can_edit);
  // 4294967296 is 2^32, one more than 32 bits can hold. Cut to 32 bits it would be 0 and read as
  // false, so it must be reported as an error, whereas 2 above simply counts as true.
  RawSql(file).exec("UPDATE project_cache SET can_edit = 4294967296");
  auto bad = db.get_cached_projects();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Integer 4294967296 out of range at index: 3, name: can_edit");
}

TEST_F(ProjectCache, ClearLogsAndEmpties) {
  auto db = open();
  ASSERT_TRUE(db.cache_projects({{"1", "One", std::nullopt, true}}));
  log::Capture capture;
  ASSERT_TRUE(db.clear_project_cache());
  EXPECT_TRUE(capture.has(log::Level::Info, "Cleared project cache", "quillfern_proxy_client_lib::queue::persistence"));
  // The count still runs, so clearing removes the rows and keeps the table.
  EXPECT_EQ(RawSql(file).one("SELECT count(*) FROM project_cache"), "0");
}

}  // namespace
}  // namespace quillfern::test
