// quelto-agent: entry point. Everything else lives in the agent library.
#include <cstdio>
#include <cstring>

#include "agent/version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quelto-agent %.*s\n", static_cast<int>(quelto::agent::kVersion.size()), quelto::agent::kVersion.data());
    return 0;
  }
  std::fputs("quelto-agent: modo agente todavía no disponible\n", stderr);
  return 1;
}
