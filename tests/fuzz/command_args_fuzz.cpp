// Fuzz target of the command dispatcher: an input is one call, its first line the command's name
// and the rest its arguments as JSON (text that does not parse goes as a JSON string, as a page
// could send it). The agent runs in this process over a recording window backend, set up as at
// start on a store in a temporary folder. The service endpoint and every proxy variable point at
// a local port that is bound but never listens, so each request is refused at once and nothing
// leaves the machine. Every call must be answered exactly once within the deadline: JSON text
// when it succeeds, a non-empty error text when it fails. Nothing may crash or hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "host/recording_backend.h"
#include "lib.h"
#include "queue/persistence.h"
#include "settings.h"

namespace {

using namespace quillfern;

// A generous deadline: the slowest commands run the encoder probe, which has its own limit.
constexpr auto kDeadline = std::chrono::seconds(60);

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "command_args_fuzz: %s\n", what);
    std::abort();
  }
}

// A port on 127.0.0.1 that refuses every connection and that nobody else can take meanwhile.
int refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  socklen_t len = sizeof addr;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  return ntohs(addr.sin_port);  // the descriptor stays open for the whole run, never listening
}

std::string make_home() {
  char pattern[] = "/tmp/quillfern-command-fuzz-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  return pattern;
}

host::test::TestHost* agent = nullptr;
std::string* home_folder = nullptr;

// The agent itself stays up until the process ends (its threads may still be at work); only its
// folder goes.
void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(*home_folder, ec);
}

void start_agent() {
  const std::string home = make_home();
  home_folder = new std::string(home);
  std::atexit(remove_home);
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing_port());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, closed.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY", "DBUS_SESSION_BUS_ADDRESS", "QUILLFERN_LOG", "LOCALAPPDATA"})
    ::unsetenv(name);
  {
    auto db = Database::open();
    check(db.ok(), "store");
    AppSettings settings = AppSettings::defaults();
    settings.api_endpoint = closed;
    check(db->save_settings(settings).ok(), "settings");
  }
  agent = new host::test::TestHost(host_options());
  check(agent->host->run_setup().ok(), "setup");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_agent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end_of_name = input.find('\n');
  std::string name(input.substr(0, end_of_name));
  const std::string_view rest = end_of_name == std::string_view::npos ? std::string_view{} : input.substr(end_of_name + 1);
  nlohmann::json args = nlohmann::json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = std::string(rest);

  auto answered = std::make_shared<std::promise<host::Answer>>();
  std::future<host::Answer> answer = answered->get_future();
  agent->host->dispatch(name, std::move(args), host::CallOrigin{},
                        host::Resolver(name, [answered](host::Answer a) { answered->set_value(std::move(a)); }));
  check(answer.wait_for(kDeadline) == std::future_status::ready, "no answer within the deadline");
  const host::Answer a = answer.get();
  if (a.ok) {
    check(nlohmann::json::accept(a.text), "an answer that is not JSON");
  } else {
    check(!a.text.empty(), "an empty error text");
  }
  return 0;
}
