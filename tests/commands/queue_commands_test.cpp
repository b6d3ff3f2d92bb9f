// The queue commands as the page reaches them through the browser host, against the fake cloud:
// adding files, full-resolution files and the proxy match check, opening a media page, and
// starting processing with its events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "auth/token_store.h"
#include "commands/browser_host_process.h"
#include "commands/job.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_upload.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "settings.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A data folder with settings (and a refresh token) written as a signed-in run leaves them, and
// the browser host started on it.
class Signed : public ::testing::Test {
 protected:
  // Only the cloud and a session are prepared here. The host is started by each test through
  // start(), so that a test can first put jobs into the database or media into the cloud.
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    session = cloud.state().open_session("editor@quillfern.test");
  }

  // Used before the host starts and again while it runs. Creating the folders does nothing when
  // they exist, so the order of the calls does not matter.
  Database open_store() {
    fs::create_directories(home / "data" / "com.quillfern.proxy");
    auto db = Database::open_at(home / "data" / "com.quillfern.proxy" / "quillfern.db");
    EXPECT_TRUE(db) << db.error();
    return std::move(db).value();
  }

  // Writes what a signed-in run leaves on disk and then launches the host, so rows the host should
  // find must be stored earlier. The suffix is appended to the cloud's address to try trailing
  // slashes: "//" gives an endpoint ending in two.
  void start(const std::string& api_key, const std::string& endpoint_suffix = "") {
    {
      // store_refresh_token takes no path, so the environment has to lead it to the test's folder.
      // Without these two variables it would write into the home of whoever runs the tests.
      test::ScopedEnv h("HOME", home.path().c_str());
      test::ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
      AppSettings s = AppSettings::defaults();
      s.api_endpoint = cloud.base_url() + endpoint_suffix;
      s.api_key = api_key;
      Database db = open_store();
      ASSERT_TRUE(db.save_settings(s));
      auth::store_refresh_token(session.refresh_token);
    }
    // The block above has closed its database by now, and the settings are on disk before the host
    // reads them.
    host = std::make_unique<test::BrowserHostProcess>(home.path());
    ASSERT_TRUE(host->started()) << host->stderr_text();
  }

  // Opens the file a second time beside the running host, so it shows what the host really stored
  // and not what it holds in memory. If loading fails, the test is marked failed and continues
  // with default settings.
  AppSettings stored_settings() {
    test::ScopedEnv h("HOME", home.path().c_str());
    test::ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
    Database db = open_store();
    auto s = db.load_settings();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : AppSettings{};
  }

  // The default content is 6 bytes long, which is where the expected sizes of 6 come from. The
  // path is returned in canonical form because jobs store the resolved path, and the temporary
  // folder may itself lie behind a link.
  fs::path file(const std::string& name, const std::string& content = "frames") {
    fs::create_directories(home / "clips");
    test::write_file(home / "clips" / name, content);
    return fs::canonical(home / "clips" / name);
  }

  // Members are destroyed in reverse order: the host goes first, while the cloud it talks to and
  // the folder it works in still exist.
  test::TempDir home;
  fake::FakeCloud cloud;
  fake::Session session;
  std::unique_ptr<test::BrowserHostProcess> host;
};

TEST_F(Signed, AddFilesTakesRegularFilesOnlyAndRemembersTheProject) {
  start(session.access_token);
  // The name decides the job type, whatever its letter case: "_Proxy" before the extension makes a
  // proxy job, while take1.mov below becomes a hires one.
  fs::path proxy = file("Take1_Proxy.MOV");
  fs::path hires = file("take1.mov", "a longer source");
  fs::create_directories(home / "folder");
  // A FIFO exists and has the right extension but is not a regular file. Opening one for reading
  // waits for a writer, so a command that opened it before checking its type would hang here.
  ASSERT_EQ(mkfifo((home / "pipe.mov").c_str(), 0600), 0);
  fs::create_directory_symlink(home / "clips", home / "linked");
  const std::string missing = (home / "missing.mov").string();
  const std::string folder = (home / "folder").string();
  const std::string fifo = (home / "pipe.mov").string();
  // The system follows linked to clips, goes up to the home folder and down into clips again, so
  // this must end at the same file as hires.
  const std::string via_link = (home / "linked" / ".." / "clips" / "take1.mov").string();

  auto r = host->ipc("add_files_to_queue", {{"paths", {missing, proxy.string(), folder, fifo, via_link}},
                                            {"projectId", "proj-1"},
                                            {"processingMode", "DIRECT_UPLOAD"},
                                            {"processWithAzure", true},
                                            {"uploadSourceAfterProxy", true}});
  ASSERT_TRUE(r.ok) << r.error;
  // Five paths give two jobs. The missing file, the folder and the FIFO are skipped with a warning
  // instead of failing the call, and the jobs come back in the order of their paths.
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["source_path"], proxy.string());
  EXPECT_EQ(r.value[0]["job_type"], "proxy");
  EXPECT_EQ(r.value[0]["file_size"], 6);
  EXPECT_EQ(r.value[1]["source_path"], hires.string());
  EXPECT_EQ(r.value[1]["job_type"], "hires");
  for (const json& j : r.value) {
    EXPECT_EQ(j["status"], "pending");
    EXPECT_EQ(j["processing_mode"], "direct_upload");
    EXPECT_EQ(j["process_with_azure"], true);
    EXPECT_EQ(j["project_id"], "proj-1");
    // The flag was asked for as true but is stored as false, because a direct upload does not keep
    // it. AddFilesModeWordsAndTheFollowUpFlag shows this mode by mode.
    EXPECT_EQ(j["upload_source_after_proxy"], false);
    EXPECT_EQ(j["output_directory"], nullptr);
    EXPECT_EQ(j.size(), 22u);
  }
  auto listed = host->ipc("get_all_jobs");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.size(), 2u);
  // Read from the database, so the project is known to outlive the host process.
  EXPECT_EQ(stored_settings().last_used_project_id, "proj-1");

  std::string log = host->stderr_text();
  EXPECT_NE(log.find("File does not exist or invalid path: " + missing), std::string::npos) << log;
  EXPECT_NE(log.find("Path is not a regular file: " + folder), std::string::npos);
  EXPECT_NE(log.find("Path is not a regular file: " + fifo), std::string::npos);
  EXPECT_NE(log.find("Added 2 jobs to queue (mode: DirectUpload, azure: true)"), std::string::npos);
  // Adding stores jobs; it neither starts the queue nor sends an event.
  EXPECT_EQ(log.find("Queue manager started"), std::string::npos);
}

// Files of one folder share its resolution; each path must still end where resolving it whole
// ends: links in the folder or as the file itself, dots and doubled slashes, and the paths that
// look like a file in a known folder but are none.
TEST_F(Signed, AddFilesResolvesEachPathAsAWhole) {
  start(session.access_token);
  const fs::path a = file("a.mov");
  // The 13 bytes of this content against the 6 of a.mov let the size check tell which of the two
  // files a path was resolved to.
  const fs::path b = file("b.mov", "longer frames");
  fs::create_directory_symlink(home / "clips", home / "linked");
  fs::create_symlink(a, home / "clips" / "alias.mov");
  // A link may be created without its target. gone.mov never exists, so following the link fails
  // although the link itself is there.
  fs::create_symlink(home / "clips" / "gone.mov", home / "clips" / "dangling.mov");
  ASSERT_EQ(mkfifo((home / "clips" / "pipe").c_str(), 0600), 0);
  // The link has a video extension and its target exists, so only the type of the target can rule
  // it out.
  fs::create_symlink(home / "clips" / "pipe", home / "clips" / "pipe.mov");
  const std::string clips = (home / "clips").string();
  const std::string linked = (home / "linked").string();
  // Seven rows end at a file and seven do not. "a.mov/" fails because a trailing slash demands a
  // folder, and "a.mov/b.mov" because a file has nothing below it. "linked/." does resolve, but to
  // the folder itself, so it gets the other warning.
  struct Case {
    std::string given;
    std::string stored;  // the job's source_path; empty when no job is made
    std::string logged;  // the warning for a path without a job
  } cases[] = {
      {clips + "/a.mov", a.string(), ""},
      {linked + "/b.mov", b.string(), ""},
      {clips + "/alias.mov", a.string(), ""},
      {linked + "/alias.mov", a.string(), ""},
      {clips + "/./b.mov", b.string(), ""},
      {clips + "//a.mov", a.string(), ""},
      {linked + "/../clips/b.mov", b.string(), ""},
      {clips + "/a.mov/", "", "File does not exist or invalid path: "},
      {clips + "/a.mov/b.mov", "", "File does not exist or invalid path: "},
      {clips + "/gone.mov", "", "File does not exist or invalid path: "},
      {clips + "/dangling.mov", "", "File does not exist or invalid path: "},
      {(home / "nowhere" / "a.mov").string(), "", "File does not exist or invalid path: "},
      {clips + "/pipe.mov", "", "Path is not a regular file: "},
      {linked + "/.", "", "Path is not a regular file: "},
  };
  // Both lists are filled in table order, so the job at index i belongs to the entry of the same
  // index in stored.
  std::vector<std::string> paths;
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    paths.push_back(c.given);
    if (!c.stored.empty()) stored.push_back(c.stored);
  }
  // All fourteen paths go into one call, since a folder's resolution can be shared only within it.
  // Paths that end at the same file are not merged: four jobs are expected for a.mov and three for
  // b.mov.
  auto r = host->ipc("add_files_to_queue", {{"paths", paths},
                                            {"projectId", "proj-1"},
                                            {"processingMode", "normal"},
                                            {"processWithAzure", false}});
  ASSERT_TRUE(r.ok) << r.error;
  // Fatal, because the loop below indexes the answer by the length of stored.
  ASSERT_EQ(r.value.size(), stored.size()) << r.value.dump();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(r.value[i]["source_path"], stored[i]) << i;
    EXPECT_EQ(r.value[i]["file_size"], stored[i] == b.string() ? 13 : 6) << i;
  }
  const std::string log = host->stderr_text();
  for (const Case& c : cases) {
    if (c.logged.empty()) continue;
    // The warning shows the path as it was given, not as resolved. The line break pins its end:
    // without it, the text for "a.mov/" would also be found in the line for "a.mov/b.mov".
    EXPECT_NE(log.find(c.logged + c.given + "\n"), std::string::npos) << c.given << "\n" << log;
  }
}

TEST_F(Signed, AddFilesModeWordsAndTheFollowUpFlag) {
  start(session.access_token);
  const std::string clip = file("Scene_proxy.mp4").string();
  // Letter case is ignored but blanks are not trimmed: "Process_Only" is recognised, while
  // "process_only " with its trailing blank falls back to normal, as the unknown word "encode"
  // does. A wrong word is therefore never an error.
  struct Case {
    std::string word;
    const char* mode;
    bool after_proxy;  // what upload_source_after_proxy becomes when asked for true
  } cases[] = {
      {"normal", "normal", true},         {"encode", "normal", true},        {"", "normal", true},
      {"process_only ", "normal", true},  {"Process_Only", "process_only", false},
      {"DIRECT_UPLOAD", "direct_upload", false},
  };
  for (const Case& c : cases) {
    // The same path is given twice on purpose: the command makes two jobs with ids of their own
    // and does not look for duplicates.
    auto r = host->ipc("add_files_to_queue", {{"paths", {clip, clip}},
                                              {"projectId", ""},
                                              {"processingMode", c.word},
                                              {"processWithAzure", false},
                                              {"outputDirectory", "/kept/here"},
                                              {"uploadSourceAfterProxy", true}});
    ASSERT_TRUE(r.ok) << c.word << ": " << r.error;
    ASSERT_EQ(r.value.size(), 2u);
    EXPECT_NE(r.value[0]["id"], r.value[1]["id"]);
    EXPECT_EQ(r.value[0]["processing_mode"], c.mode) << c.word;
    EXPECT_EQ(r.value[0]["upload_source_after_proxy"], c.after_proxy) << c.word;
    EXPECT_EQ(r.value[0]["job_type"], "proxy") << c.word;
    // The test creates no such folder. The directory is stored as given, without a check when the
    // job is added.
    EXPECT_EQ(r.value[0]["output_directory"], "/kept/here");
    EXPECT_EQ(r.value[0]["project_id"], "");
  }
  // A call without files still succeeds, and it still remembers its project, so the project is
  // stored whether or not a job was made.
  auto empty = host->ipc("add_files_to_queue", {{"paths", json::array()}, {"projectId", "p9"}, {"processingMode", "normal"}, {"processWithAzure", false}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, json::array());
  EXPECT_EQ(stored_settings().last_used_project_id, "p9");
  EXPECT_NE(host->stderr_text().find("Added 0 jobs to queue (mode: Normal, azure: false)"), std::string::npos);

  // A missing argument and a null one are refused with different texts: the first names the
  // missing key, the second the type that was expected.
  auto no_mode = host->ipc("add_files_to_queue", {{"paths", {clip}}, {"projectId", "p"}, {"processWithAzure", false}});
  EXPECT_EQ(no_mode.error,
            "invalid args `processingMode` for command `add_files_to_queue`: command add_files_to_queue missing required "
            "key processingMode");
  auto null_paths = host->ipc("add_files_to_queue", {{"paths", nullptr}, {"projectId", "p"}, {"processingMode", "normal"}, {"processWithAzure", false}});
  EXPECT_EQ(null_paths.error, "invalid args `paths` for command `add_files_to_queue`: invalid type: null, expected a sequence");
}

TEST_F(Signed, AddHiresFileAndItsErrors) {
  start(session.access_token);
  fs::path clip = file("clip_proxy.mp4");
  fs::create_directories(home / "folder");
  ASSERT_EQ(mkfifo((home / "pipe.mov").c_str(), 0600), 0);
  // The same conditions that add_files_to_queue only warns about fail this command, since it has a
  // single file and no other result to give. The wording is the same.
  struct Case {
    std::string path;
    std::string error;
  } errors[] = {
      {(home / "missing.mov").string(), "File does not exist or invalid path: " + (home / "missing.mov").string()},
      {(home / "folder").string(), "Path is not a regular file: " + (home / "folder").string()},
      {(home / "pipe.mov").string(), "Path is not a regular file: " + (home / "pipe.mov").string()},
  };
  for (const Case& c : errors) {
    auto r = host->ipc("add_hires_file_to_queue", {{"path", c.path}, {"projectId", "proj-1"}, {"processWithAzure", false}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // A refused file must leave no row behind.
  EXPECT_EQ(host->ipc("get_all_jobs").value, json::array());

  auto matched = host->ipc("add_hires_file_to_queue",
                           {{"path", clip.string()}, {"projectId", "proj-1"}, {"matchedProxyId", "media-1"}, {"processWithAzure", true}});
  ASSERT_TRUE(matched.ok) << matched.error;
  // The file is named clip_proxy.mp4, which would make it a proxy job in add_files_to_queue. Here
  // the command fixes the type and also the direct upload mode, without being asked for either.
  EXPECT_EQ(matched.value["job_type"], "hires");
  EXPECT_EQ(matched.value["processing_mode"], "direct_upload");
  EXPECT_EQ(matched.value["matched_proxy_id"], "media-1");
  EXPECT_EQ(matched.value["output_directory"], nullptr);
  EXPECT_EQ(matched.value["process_with_azure"], true);
  // Leaving out matchedProxyId is allowed and stored as null, unlike the required arguments. The
  // file is already queued from the call before and is accepted again.
  auto unmatched = host->ipc("add_hires_file_to_queue", {{"path", clip.string()}, {"projectId", "proj-1"}, {"processWithAzure", false}});
  ASSERT_TRUE(unmatched.ok);
  EXPECT_EQ(unmatched.value["matched_proxy_id"], nullptr);
  std::string log = host->stderr_text();
  EXPECT_NE(log.find("Added hi-res job to queue: clip_proxy.mp4 (matched_proxy: Some(\"media-1\"))"), std::string::npos) << log;
  EXPECT_NE(log.find("Added hi-res job to queue: clip_proxy.mp4 (matched_proxy: None)"), std::string::npos);
}

TEST_F(Signed, ProxyMatchPairsByBaseName) {
  // Both items share the base name "my clip" once case, extension and proxy mark are set aside.
  // The source must not be taken for its own proxy, so the answer has to name the second item.
  cloud.uploads().add_media_item("proj-1", "m-src", "My Clip.mov");
  cloud.uploads().add_media_item("proj-1", "m-proxy", "my clip_PROXY.mp4");
  // The two trailing slashes must not reach the request: the path checked below begins with a
  // single one.
  start(session.access_token, "//");
  auto r = host->ipc("check_hires_proxy_match", {{"projectId", "proj-1"}, {"filename", "My Clip.MOV"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json({{"has_match", true}, {"proxy_media_id", "m-proxy"}, {"proxy_filename", "my clip_PROXY.mp4"}, {"offer_create_proxy", false}}));
  auto searches = cloud.journal("GET /api/project/{project}/media");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].path, "/api/project/proj-1/media");
  // The search uses the base name, in lower case and without its extension, so "My Clip.MOV"
  // becomes "my clip" and its blank is sent as %20.
  EXPECT_EQ(searches[0].query, "search=my%20clip");

  auto none = host->ipc("check_hires_proxy_match", {{"projectId", "proj-1"}, {"filename", "other.mov"}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, json({{"has_match", false}, {"proxy_media_id", nullptr}, {"proxy_filename", nullptr}, {"offer_create_proxy", true}}));

  // A search the cloud refuses counts as "no match", with an offer to create a proxy; the command
  // does not fail and the cause goes to the log. The same holds below for a successful status
  // whose body is not JSON.
  cloud.script("GET /api/project/{project}/media", fake::Fault::answer(404));
  auto missing = host->ipc("check_hires_proxy_match", {{"projectId", "proj-1"}, {"filename", "My Clip.MOV"}});
  ASSERT_TRUE(missing.ok) << missing.error;
  EXPECT_EQ(missing.value["has_match"], false);
  EXPECT_EQ(missing.value["offer_create_proxy"], true);
  EXPECT_NE(host->stderr_text().find("Failed to check proxy match: 404 Not Found"), std::string::npos);

  cloud.script("GET /api/project/{project}/media", fake::Fault::answer(200, "<html>"));
  auto unreadable = host->ipc("check_hires_proxy_match", {{"projectId", "proj-1"}, {"filename", "My Clip.MOV"}});
  ASSERT_TRUE(unreadable.ok);
  EXPECT_EQ(unreadable.value["has_match"], false);

  // An expired token is renewed once for the resend; the stored key stays as it was.
  cloud.unauthorized_once("GET /api/project/{project}/media");
  auto renewed = host->ipc("check_hires_proxy_match", {{"projectId", "proj-1"}, {"filename", "My Clip.MOV"}});
  ASSERT_TRUE(renewed.ok) << renewed.error;
  EXPECT_EQ(renewed.value["has_match"], true);
  // One renewal for one refused request: the search is sent again with the new token, and its
  // match proves that the resend worked.
  EXPECT_EQ(cloud.journal("POST /api/auth/refresh").size(), 1u);
  // The renewed token is used without being written into the settings, so the host and the
  // database may hold different keys from here on.
  EXPECT_EQ(stored_settings().api_key, session.access_token);

  // A second expiry with the refresh token spent: the renewal fails.
  cloud.unauthorized_once("GET /api/project/{project}/media");
  cloud.script("POST /api/auth/refresh", fake::Fault::answer(401, R"({"error":"expired"})"));
  // A failed renewal is reported as an error, unlike a failed search: "no match" would hide from
  // the user that signing in again is needed.
  auto expired = host->ipc("check_hires_proxy_match", {{"projectId", "proj-1"}, {"filename", "My Clip.MOV"}});
  EXPECT_EQ(expired.error, "Authentication expired. Please sign in again.");
}

TEST_F(Signed, ProxyMatchNeedsASignIn) {
  start("");
  auto r = host->ipc("check_hires_proxy_match", {{"projectId", "proj-1"}, {"filename", "a.mov"}});
  EXPECT_EQ(r.error, "Not signed in. Please sign in from Settings.");
  // The refusal comes before any request is sent. start() did store a refresh token, so that token
  // alone does not count as being signed in, and no renewal is tried with it.
  EXPECT_TRUE(cloud.journal().empty());
}

TEST_F(Signed, OpenMediaHandsTheEncodedPageToTheOpener) {
  start(session.access_token, "/");
  // The ids contain a blank, a slash and a question mark. Encoded as %20, %2F and %3F they stay
  // inside their path segments; left as they are, the slash would add a segment and the question
  // mark would start a query.
  auto r = host->ipc("open_media_in_browser", {{"projectId", "proj 1"}, {"mediaId", "a/b?c"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The opener runs in the host's process, so what it was handed has to be asked for over HTTP.
  httplib::Client c("127.0.0.1", host->port());
  auto opened = c.Get("/__test/opened");
  // The result of a request that failed holds no response, so it must be checked before it is
  // dereferenced.
  ASSERT_TRUE(opened);
  json list = json::parse(opened->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list.dump().find(cloud.base_url() + "/projects/proj%201/media/a%2Fb%3Fc"), std::string::npos) << list.dump();
}

TEST_F(Signed, StartProcessingSetsPausedJobsBackWithEvents) {
  std::string older, newer;
  {
    test::ScopedEnv h("HOME", home.path().c_str());
    test::ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
    Database db = open_store();
    QueueJob a = QueueJob::create("/clips/a.mov", 1, "proj-1", ProcessingMode::Normal, false, JobType::Proxy, std::nullopt, std::nullopt);
    // A copy carries the id and the time of the first job too. Both must change: the id to tell
    // the rows apart, the time to fix which of them is newer.
    QueueJob b = a;
    b.id = "second-job";
    b.created_at = a.created_at + std::chrono::seconds(1);
    a.status = b.status = JobStatus::Paused;
    // A progress other than zero is needed, or the reset checked at the end could not be seen.
    a.progress = b.progress = 55.0;
    ASSERT_TRUE(db.insert_job(a));
    ASSERT_TRUE(db.insert_job(b));
    older = a.id;
    newer = b.id;
  }
  start(session.access_token);
  // The stream is opened before the command, so that the first event cannot be sent while nobody
  // listens.
  host->open_events();
  auto r = host->ipc("start_processing");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  // Events arrive on a channel of their own, so the answer to the command does not mean that they
  // are here yet.
  ASSERT_TRUE(host->wait_events("job-status", 2));
  auto events = host->events("job-status");
  // The newer job is reported first. Payloads are compared as parsed values here, so the order of
  // their keys does not matter.
  EXPECT_EQ(events[0].payload, json({{"id", newer}, {"status", "pending"}, {"error", nullptr}, {"media_id", nullptr}}));
  EXPECT_EQ(events[1].payload, json({{"id", older}, {"status", "pending"}, {"error", nullptr}, {"media_id", nullptr}}));
  auto jobs = host->ipc("get_all_jobs");
  for (const json& j : jobs.value) EXPECT_EQ(j["progress"], 0.0);

  // No upload is running, so pausing writes no job paused. (The loop may have picked a job by
  // now and report it; only a "paused" event would come from the pause itself.)
  ASSERT_TRUE(host->ipc("pause_processing").ok);
  for (const auto& e : host->events("job-status")) EXPECT_NE(e.payload["status"], "paused");
}

// The web application's address: how the API address maps, and what may be opened.
TEST(MediaPage, WebAddressRulesAndRefusals) {
  // The development address maps port 8080 to 3000 and loses each "/api", so "/api/v1/api" leaves
  // "/v1". The host rule minds letter case: "API." stays as it is. Schemes other than http and
  // https are refused, and so is an address without a host.
  struct Case {
    std::string api;
    std::string page;  // for project p1 and media m1; empty: refused
  } cases[] = {
      {"https://api.quillfern.example", "https://app.quillfern.example/projects/p1/media/m1"},
      {"https://api.quillfern.example/", "https://app.quillfern.example//projects/p1/media/m1"},
      {"http://localhost:8080/api", "http://localhost:3000/projects/p1/media/m1"},
      {"http://localhost:8080/api/v1/api", "http://localhost:3000/v1/projects/p1/media/m1"},
      {"https://media.example.org///", "https://media.example.org/projects/p1/media/m1"},
      {"https://API.quillfern.example", "https://API.quillfern.example/projects/p1/media/m1"},
      {"", ""},
      {"ftp://files.example.org", ""},
      {"javascript:alert(1)//", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) {
    auto url = commands::media_page_url(c.api, "p1", "m1");
    if (c.page.empty()) {
      EXPECT_FALSE(url) << c.api;
      // The expectation above does not stop the test, and error() may be read only when there is
      // no value.
      if (!url) {
        EXPECT_EQ(url.error(), "invalid URL");
      }
    } else {
      ASSERT_TRUE(url) << c.api << ": " << url.error();
      EXPECT_EQ(*url, c.page) << c.api;
    }
  }
  EXPECT_EQ(commands::web_app_url(""), "");
  // A line break becomes %0A and the slash in "../m" becomes %2F. The dots stay, but without a
  // real slash they form one ordinary segment and cannot lead up to another page.
  EXPECT_EQ(*commands::media_page_url("https://h.example", "p\n1", "../m"), "https://h.example/projects/p%0A1/media/..%2Fm");
}

}  // namespace
}  // namespace quillfern
