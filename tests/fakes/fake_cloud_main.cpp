// quillfern-fake-cloud [--port N]: the fake cloud service on 127.0.0.1 until it is killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_cloud.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: quillfern-fake-cloud [--port N]\n");
      return 2;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server threads inherit the mask

  quillfern::fake::FakeCloud cloud;
  if (auto started = cloud.start(port); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d/\n", cloud.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  cloud.stop();
  return 0;
}
