// fake-model-api --script FILE [--port N] [--port-file FILE] [--log FILE]
// Serves the scripted model API on 127.0.0.1 until SIGINT or SIGTERM. The chosen
// port is the first line of standard output (and the content of --port-file).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/fakes/fake_model_api.h"

namespace {

int usage() {
  std::cerr << "usage: fake-model-api --script FILE [--port N] [--port-file FILE] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, port_file, log;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--script" && (v = value())) script = v;
    else if (arg == "--port-file" && (v = value())) port_file = v;
    else if (arg == "--log" && (v = value())) log = v;
    else if (arg == "--port" && (v = value())) {
      char* end = nullptr;
      port = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || port < 0 || port > 65535) return usage();
    } else return usage();
  }
  if (script.empty()) return usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts

  try {
    corvane_testing::FakeModelApi api(corvane_testing::load_model_script(script));
    if (!log.empty()) api.set_log_file(log);
    api.start(static_cast<uint16_t>(port));
    if (!port_file.empty()) {
      std::string tmp = port_file + ".tmp";
      std::ofstream(tmp) << api.port() << '\n';
      if (std::rename(tmp.c_str(), port_file.c_str()) != 0) {
        std::cerr << "fake-model-api: write " << port_file << ": " << std::strerror(errno) << '\n';
        return 1;
      }
    }
    std::cout << api.port() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    api.stop();
  } catch (const std::exception& e) {
    std::cerr << "fake-model-api: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
