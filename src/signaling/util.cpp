#include "signaling/util.hpp"

#include <algorithm>

#include "crypto/identity.hpp"

namespace quelto::signaling {

std::string random_id(std::size_t n) {
  const auto bytes = crypto::random_material();
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = kIdAlphabet[bytes[i % bytes.size()] % kIdAlphabet.size()];
  return out;
}

std::string message_id() { return std::string(kMessageIdPrefix) + random_id(10); }

std::int64_t unix_time_ms() { return unix_time_ms(system_wall_clock()); }

std::int64_t unix_time_ms(const WallClock& clock) { return std::max<std::int64_t>(0, clock.now_unix_ms()); }

namespace {

bool starts_character(unsigned char byte) { return (byte & 0xC0) != 0x80; }

}  // namespace

std::string format_device_id(std::string_view text) {
  if (text.size() != 9 || !starts_character(static_cast<unsigned char>(text[3])) ||
      !starts_character(static_cast<unsigned char>(text[6])))
    return std::string(text);
  std::string out;
  out.reserve(11);
  out.append(text.substr(0, 3)).append(1, ' ').append(text.substr(3, 3)).append(1, ' ').append(text.substr(6, 3));
  return out;
}

}  // namespace quelto::signaling
