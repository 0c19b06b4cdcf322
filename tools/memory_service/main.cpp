// tavro-memory-dev: the stand-in memory service as a program, for the demo and manual runs.
// Seed file members, routes and faults: README.md beside this file.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/memory_service/service.hpp"

namespace {
// Set only while the service object lives, so the signal handler never calls stop on a destroyed
// object.
tavro::memsvc::MemoryService* g_service = nullptr;
void on_signal(int) {
  if (g_service) g_service->stop();
}
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string seed_path, port_file;
  // Each flag takes the next argument; an unknown flag or a flag without its value prints usage
  // and exits with 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      // atoi turns non-numeric text into 0, which is also the default passed to listen_blocking.
      port = std::atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed_path = argv[++i];
    } else if (a == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else {
      std::cerr << "usage: tavro-memory-dev [--port N] [--seed FILE] [--port-file FILE]\n";
      return 2;
    }
  }
  try {
    tavro::memsvc::Json seed = seed_path.empty()
                                   ? tavro::memsvc::Json::object()
                                   : tavro::memsvc::MemoryService::load_seed_file(seed_path);
    tavro::memsvc::MemoryService service(std::move(seed));
    g_service = &service;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // The callback gets the port actually bound; the port file is written only when given, and a
    // file that cannot be opened is skipped silently.
    bool ok = service.listen_blocking(port, [&](int bound) {
      std::cout << "tavro-memory-dev listening on http://127.0.0.1:" << bound << std::endl;
      if (!port_file.empty()) {
        FILE* f = std::fopen(port_file.c_str(), "w");
        if (f) {
          std::fprintf(f, "%d\n", bound);
          std::fclose(f);
        }
      }
    });
    g_service = nullptr;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "tavro-memory-dev: " << e.what() << "\n";
    return 1;
  }
}
