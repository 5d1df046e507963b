#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quelto::platform {

void fill_system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: la fuente de azar del sistema falló\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace quelto::platform
