// The command bridge (one answer per call), events, the state registry, the setup hook and the
// host's dialog, app and event commands.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "host/page_scripts.h"
#include "recording_backend.h"

namespace quillfern::host {
namespace {

using nlohmann::json;
using test::TestHost;

// Counts every answer a call gets, to show that there is exactly one.
struct Counted {
  // Both are shared pointers because each resolver's callback keeps its own copies. An answer that
  // arrives from another thread after this object is gone still finds a live list and a live
  // mutex.
  std::shared_ptr<std::vector<Answer>> answers = std::make_shared<std::vector<Answer>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  Resolver resolver(const std::string& name) {
    return Resolver(name, [a = answers, m = mutex](Answer answer) {
      std::lock_guard lock(*m);
      a->push_back(std::move(answer));
    });
  }
  // Returns a copy made under the lock, so the caller can look through it while late answers may
  // still be added.
  std::vector<Answer> get() {
    std::lock_guard lock(*mutex);
    return *answers;
  }
};

// Sets only the command handler and leaves the other options at their defaults. An empty handler
// is accepted too; the "GET_ALL_JOBS" case uses one.
HostOptions with_handler(InvokeHandler handler) {
  HostOptions o;
  o.invoke = std::move(handler);
  return o;
}

TEST(Dispatch, EveryCallGetsExactlyOneAnswer) {
  struct Case {
    const char* name;
    InvokeHandler handler;
    bool ok;
    const char* text;
  };
  // The expected answer follows from what happens first. A handler that returns false, or no
  // handler at all, gives "not found"; an exception before any answer gives "failed", with the
  // text of a std::exception or without text for other types such as the thrown int. Once an
  // answer has been given, later answers, exceptions and the return value no longer change it.
  const std::vector<Case> cases = {
      {"get_all_job", no_commands, false, "Command get_all_job not found"},
      {"GET_ALL_JOBS", nullptr, false, "Command GET_ALL_JOBS not found"},
      {"throws", [](Invocation&) -> bool { throw std::runtime_error("boom"); }, false, "Command throws failed: boom"},
      {"throws_other", [](Invocation&) -> bool { throw 42; }, false, "Command throws_other failed"},
      {"answers_twice",
       [](Invocation& c) {
         // The first answer wins: the page gets "1", while "2" and the rejection are dropped.
         c.resolver.resolve_json("1");
         c.resolver.resolve_json("2");
         c.resolver.reject("late");
         return true;
       },
       true, "1"},
      {"answers_then_throws",
       [](Invocation& c) -> bool {
         c.resolver.resolve_null();
         // Thrown after the call was answered, so it must not turn into a second answer; the page
         // keeps "null".
         throw std::runtime_error("after the answer");
       },
       true, "null"},
      {"answers_but_says_not_mine",
       [](Invocation& c) {
         c.resolver.reject("own error");
         // False normally leads to the "not found" error, but here the call already has its answer
         // and that one stands.
         return false;
       },
       false, "own error"},
      {"drops_the_call", [](Invocation&) { return true; }, false, "Command drops_the_call ended without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost t(with_handler(c.handler));
    Counted counted;
    t.host->dispatch(c.name, json::object(), {}, counted.resolver(c.name));
    std::vector<Answer> answers = counted.get();
    // Fails in both directions: zero answers would leave the page waiting, and two would break the
    // rule of one answer per call. It is an ASSERT because the next lines read element 0.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ok, c.ok);
    EXPECT_EQ(answers[0].text, c.text);
  }
}

TEST(Dispatch, AnswerFromAnotherThreadLaterReachesThePage) {
  std::thread worker;
  TestHost t(with_handler([&](Invocation& c) {
    EXPECT_EQ(c.name, "slow_command");
    EXPECT_EQ(c.args, json({{"jobId", "42"}}));
    // The thread takes its own copy of the resolver, since the Invocation is only borrowed from
    // the dispatcher. The handler returns true before any answer exists, so returning alone must
    // not end the call as it does for "drops_the_call", where nobody kept a resolver.
    worker = std::thread([r = c.resolver]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r.resolve_json("{\"done\":true}");
    });
    return true;
  }));
  Answer a = t.call("slow_command", {{"jobId", "42"}});
  // Needed before worker goes out of scope, because destroying a std::thread that is still
  // joinable terminates the process.
  worker.join();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "{\"done\":true}");
}

// The time a command body reports with its answer passes the dispatcher unchanged, for an
// answer and for an error; the transport reports it.
TEST(Dispatch, BodyTimeReachesTheTransportWithTheAnswer) {
  // The values would expose rounding to milliseconds: 7250 microseconds would turn into 7000, and
  // 30 into 0.
  TestHost t(with_handler([](Invocation& c) {
    if (c.name == "timed_answer") c.resolver.resolve_json("1", std::chrono::microseconds(7250));
    else c.resolver.reject("no", std::chrono::microseconds(30));
    return true;
  }));
  Answer ok = t.call("timed_answer");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.body_time, std::chrono::microseconds(7250));
  Answer err = t.call("timed_error");
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.body_time, std::chrono::microseconds(30));
}

TEST(Dispatch, OwnCommandsPassUncheckedAndHostCommandsNeverReachTheHandler) {
  std::vector<std::string> seen;
  TestHost t(with_handler([&](Invocation& c) {
    seen.push_back(c.name);
    c.resolver.resolve_json("\"core\"");
    return true;
  }));
  // Own commands have no permission entry: any window, any content.
  EXPECT_EQ(t.call("get_settings", {}, CallOrigin{"other", false}).text, "\"core\"");
  // Answered by the host itself. The handler would have said "core", so this text shows that it
  // was not asked.
  EXPECT_EQ(t.call("plugin:app|version").text, "\"0.1.13\"");
  EXPECT_EQ(t.call("plugin:window|close").text, "Command plugin:window|close not allowed by ACL");
  // Covers both host commands above, the granted one and the refused one: neither left a trace in
  // the handler.
  EXPECT_EQ(seen, std::vector<std::string>{"get_settings"});
}

TEST(Dispatch, CommandsReachTheRegisteredStateThroughTheirHandle) {
  struct AppState {
    int value = 7;
  };
  TestHost t(with_handler([](Invocation& c) {
    // State is looked up by its type. Before anything is registered try_get yields an empty
    // result, which the handler reports as null instead of failing.
    auto state = c.app->state().try_get<AppState>();
    c.resolver.resolve_json(state ? std::to_string(state->value) : "null");
    return true;
  }));
  EXPECT_EQ(t.call("read_state").text, "null");
  EXPECT_TRUE(t.host->state().manage(std::make_shared<AppState>()));
  // The refused second object holds 9, so the 7 read below proves that the first one is still in
  // place.
  EXPECT_FALSE(t.host->state().manage(std::make_shared<AppState>(AppState{9})));  // registered once, never replaced
  EXPECT_EQ(t.call("read_state").text, "7");
}

TEST(Setup, RunsOnceAndReportsItsFailure) {
  int runs = 0;
  HostOptions o;
  o.setup = [&](const std::shared_ptr<Host>& app) -> Status {
    ++runs;
    EXPECT_NE(app, nullptr);
    return fail("Failed to initialize database: unable to open database file");
  };
  TestHost t(std::move(o));
  EXPECT_EQ(t.host->run_setup().error(), "Failed to initialize database: unable to open database file");
  // The second call succeeds because the hook is not run again, and the earlier failure is not
  // repeated. A caller therefore has to act on the result of the first call.
  EXPECT_TRUE(t.host->run_setup().ok());
  EXPECT_EQ(runs, 1);
}

TEST(Events, NamesOutsideTheAllowedCharactersAreDropped) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Letters, digits and the characters - / : _ pass; a dot, a space, a quote and non-ASCII letters
  // do not. The name with a trailing newline catches a check that ignores the last line break, and
  // the empty name must fail although it contains no bad character.
  const std::vector<Case> cases = {
      {"job-status", true},        {"job-progress", true},     {"download:check-queue", true}, {"backend:log", true},
      {"host:drag-drop", true},    {"a/b_c:D-9", true},        {"", false},                    {"job status", false},
      {"job.status", false},       {"job-status\n", false},    {"jöb", false},                 {"event\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_event_name(c.name), c.valid);
    TestHost t;
    t.host->emit(c.name, "null");
    // A bad name is dropped without an error to the caller of emit, so the only visible sign is
    // that the backend received nothing.
    EXPECT_EQ(t.backend->events.size(), c.valid ? 1u : 0u);
  }
}

// The transports keep the order in which the host hands them events and answers (one queue in the
// window, one numbering in the browser host). So the host must have handed over every event a
// command sent before it hands over that command's answer, also when commands answer from threads
// of their own while others are still sending.
TEST(Events, ReachTheBackendBeforeTheAnswerOfTheCommandThatSentThem) {
  // Eight commands with 100 events each put 800 events through one backend, enough overlap for a
  // late event to show up.
  constexpr int kCalls = 8, kEach = 100;
  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  TestHost t(with_handler([&](Invocation& call) {
    if (call.name != "emit_then_answer") return false;
    int id = call.args.at("id");
    std::lock_guard lock(workers_mutex);
    workers.emplace_back([app = call.app, resolver = call.resolver, id]() mutable {
      // The id tells the events of the parallel commands apart, and n records the order in which
      // one command sent them.
      for (int n = 0; n < kEach; ++n) app->emit("job-progress", json({{"id", id}, {"n", n}}).dump());
      resolver.resolve_null();
    });
    return true;
  }));
  // What the backend held of each command's events when its answer was handed over.
  std::mutex seen_mutex;
  std::vector<std::vector<int>> seen(kCalls);
  std::vector<bool> answered(kCalls, false);
  for (int i = 0; i < kCalls; ++i) {
    // This callback runs when the answer is handed over, so it records what the backend holds at
    // that very moment. Checking the events only at the end would miss an answer that came too
    // early, because by then everything has arrived.
    t.host->dispatch("emit_then_answer", {{"id", i}}, CallOrigin{}, Resolver("emit_then_answer", [&, i](Answer a) {
                       std::vector<int> ns;
                       {
                         // The block ends this lock before seen_mutex is taken, so the callback
                         // never holds both.
                         std::lock_guard lock(t.backend->mutex);
                         for (const auto& [name, payload] : t.backend->events) {
                           json p = json::parse(payload);
                           if (p["id"] == i) ns.push_back(p["n"]);
                         }
                       }
                       std::lock_guard lock(seen_mutex);
                       seen[i] = std::move(ns);
                       // Must stay under the lock: std::vector<bool> packs its elements into
                       // shared words, so even writes to different indexes from different threads
                       // would race.
                       answered[i] = a.ok;
                     }));
  }
  {
    std::lock_guard lock(workers_mutex);
    // All threads are joined before the results are read, so no worker is still sending or
    // answering during the checks.
    for (auto& w : workers) w.join();
  }
  // The expected list is 0 to 99 in order; one comparison thus finds missing, repeated and swapped
  // events.
  std::vector<int> all(kEach);
  for (int n = 0; n < kEach; ++n) all[n] = n;
  std::lock_guard lock(seen_mutex);
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(answered[i]);
    EXPECT_EQ(seen[i], all) << "the answer overtook events its command sent before it";
  }
}

TEST(Events, PageEmitGoesToEveryListenerAndChecksTheName) {
  TestHost t;
  EXPECT_EQ(t.call("plugin:event|emit", {{"event", "settings-changed"}, {"payload", {{"a", 1}}}}).text, "null");
  EXPECT_EQ(t.call("plugin:event|emit", {{"event", "bad name"}}).text,
            "invalid args `event` for command `emit`: invalid event name \"bad name\"");
  Answer first = t.call("plugin:event|listen", {{"event", "job-status"}});
  Answer second = t.call("plugin:event|listen", {{"event", "job-status"}});
  EXPECT_NE(first.text, second.text);
  // Only the first call counts: the bad name was refused with an error, unlike a direct emit on
  // the host, and listening sends nothing.
  ASSERT_EQ(t.backend->events.size(), 1u);
  EXPECT_EQ(t.backend->events[0], std::make_pair(std::string("settings-changed"), std::string("{\"a\":1}")));
}

TEST(Events, DeliveryScriptCarriesThePayloadAsText) {
  // The payload is JSON text put into a JavaScript string literal, so it is escaped a second time:
  // a\"b in the payload becomes a\\\"b in the script. The leading window.__QUILLFERN__&& makes the
  // script do nothing on a page where that object does not exist.
  EXPECT_EQ(event_delivery_script("job-status", R"({"id":"a\"b","error":"</script>"})"),
            R"(window.__QUILLFERN__&&window.__QUILLFERN__.__emit("job-status","{\"id\":\"a\\\"b\",\"error\":\"</script>\"}");)");
}

TEST(DragDrop, DropsReachThePageWithTheirPaths) {
  TestHost t;
  t.host->drag_drop({DragDrop::Type::Enter, {}});
  // The byte 0xff cannot occur in UTF-8, so the middle path is dropped while its neighbours keep
  // their order.
  t.host->drag_drop({DragDrop::Type::Drop, {"/home/me/clip one.mov", std::string("/bad/\xff.mp4"), "/home/me/b.MP4"}});
  ASSERT_EQ(t.backend->events.size(), 2u);
  EXPECT_EQ(t.backend->events[0].first, "host:drag-drop");
  EXPECT_EQ(t.backend->events[0].second, R"({"paths":[],"type":"enter"})");
  // A path that is not valid UTF-8 cannot travel as JSON text and is left out.
  EXPECT_EQ(t.backend->events[1].second, R"({"paths":["/home/me/clip one.mov","/home/me/b.MP4"],"type":"drop"})");
}

TEST(Dialogs, OpenDialogOptionsAndAnswers) {
  TestHost t;
  // One entry is used up per dialog, in the order of the four calls below. The empty optional
  // stands for a cancelled dialog and reaches the page as null.
  t.backend->picks = {std::vector<std::string>{"/media/folder"}, std::nullopt,
                      std::vector<std::string>{"/a.mov", "/b.mp4"}, std::vector<std::string>{"/a.mov"}};
  EXPECT_EQ(t.call("plugin:dialog|open", {{"directory", true}, {"multiple", false}, {"defaultPath", "/media"}}).text,
            "\"/media/folder\"");
  EXPECT_EQ(t.call("plugin:dialog|open", {{"directory", true}}).text, "null");
  // json::array keeps the outer braces a list, while the inner pairs with string keys become an
  // object: [{"name":"Video","extensions":["mp4","mov"]}].
  json filters = json::array({{{"name", "Video"}, {"extensions", {"mp4", "mov"}}}});
  EXPECT_EQ(t.call("plugin:dialog|open", {{"multiple", true}, {"filters", filters}}).text, R"(["/a.mov","/b.mp4"])");
  // Saving ignores multiple: the answer is a single string and not a list, and the recorded
  // request has the flag off.
  EXPECT_EQ(t.call("plugin:dialog|save", {{"defaultPath", "/out/x.txt"}, {"multiple", true}}).text, "\"/a.mov\"");

  ASSERT_EQ(t.backend->file_requests.size(), 4u);
  const FileDialogRequest& folder = t.backend->file_requests[0];
  EXPECT_TRUE(folder.directory);
  EXPECT_FALSE(folder.multiple);
  EXPECT_EQ(folder.default_path, "/media");
  // Index 2 is the third call, because the cancelled dialog was recorded as well.
  const FileDialogRequest& videos = t.backend->file_requests[2];
  ASSERT_EQ(videos.filters.size(), 1u);
  EXPECT_EQ(videos.filters[0].name, "Video");
  EXPECT_EQ(videos.filters[0].extensions, (std::vector<std::string>{"mp4", "mov"}));
  EXPECT_TRUE(t.backend->file_requests[3].save);
  EXPECT_FALSE(t.backend->file_requests[3].multiple);

  EXPECT_EQ(t.call("plugin:dialog|open", {{"multiple", "yes"}}).text,
            "invalid args `multiple` for command `open`: invalid type: string, expected a boolean");
  EXPECT_EQ(t.call("plugin:dialog|open", {{"filters", "Video"}}).text,
            "invalid args `filters` for command `open`: invalid type: string, expected a sequence");
}

TEST(Dialogs, MessageConfirmAndAsk) {
  TestHost t;
  EXPECT_EQ(t.call("plugin:dialog|message", {{"message", "Please select a project first"}}).text, "null");
  EXPECT_EQ(t.call("plugin:dialog|confirm", {{"message", "Remove?"}, {"kind", "warning"}}).text, "true");
  // Changes the user's reply from here on: confirm above got true, ask below gets false. A plain
  // message answers null in any case, as it has only one button.
  t.backend->accept_messages = false;
  EXPECT_EQ(t.call("plugin:dialog|ask", {{"message", "Go on?"}, {"title", "Question"}}).text, "false");
  EXPECT_EQ(t.call("plugin:dialog|message", json::object()).text,
            "invalid args `message` for command `message`: command message missing required key message");

  // Four calls but three requests: the one without a message was refused before any dialog was
  // shown.
  ASSERT_EQ(t.backend->message_requests.size(), 3u);
  EXPECT_EQ(t.backend->message_requests[0].message, "Please select a project first");
  EXPECT_EQ(t.backend->message_requests[0].buttons, MessageDialogRequest::Buttons::Ok);
  EXPECT_EQ(t.backend->message_requests[1].kind, "warning");
  EXPECT_EQ(t.backend->message_requests[1].buttons, MessageDialogRequest::Buttons::OkCancel);
  EXPECT_EQ(t.backend->message_requests[2].buttons, MessageDialogRequest::Buttons::YesNo);
  EXPECT_EQ(t.backend->message_requests[2].title, "Question");
}

TEST(HostCommands, AppFactsAndGrantedCommandsThisHostLacks) {
  TestHost t;
  EXPECT_EQ(t.call("plugin:app|version").text, "\"0.1.13\"");
  EXPECT_EQ(t.call("plugin:app|name").text, "\"Quillfern Agent\"");
  EXPECT_EQ(t.call("plugin:app|identifier").text, "\"com.quillfern.proxy\"");
  EXPECT_EQ(t.call("plugin:os|platform").text, "\"linux\"");
  EXPECT_EQ(t.call("plugin:os|family").text, "\"unix\"");
  // The window has permission for this command, so the error must differ from the ACL refusal and
  // say that the host does not implement it.
  Answer tray = t.call("plugin:tray|new");
  EXPECT_FALSE(tray.ok);
  EXPECT_EQ(tray.text, "Command plugin:tray|new not supported by this host");
}

}  // namespace
}  // namespace quillfern::host
