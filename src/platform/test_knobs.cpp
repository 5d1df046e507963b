#include "platform/test_knobs.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelto::platform {

#ifdef QUELTO_TEST_KNOBS

const bool kTestKnobsBuilt = true;

namespace {

constexpr std::string_view kTimeoutsPrefix = "tiempos=";

Error malformed(std::string_view item) {
  return Error("QUELTO_PRUEBAS no se entiende: \"" + std::string(item) +
               "\" (se esperaba \"loopback\" o \"tiempos=<ms>,<ms>,<ms>\")");
}

// Decimal digits only, within 32 bits: no sign, no blank, nothing empty.
std::optional<std::chrono::milliseconds> read_ms(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::optional<std::array<std::chrono::milliseconds, 3>> read_timeouts(std::string_view text) {
  std::array<std::chrono::milliseconds, 3> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t comma = i + 1 < out.size() ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    const auto ms = read_ms(text.substr(0, comma));
    if (!ms) return std::nullopt;
    out[i] = *ms;
    text.remove_prefix(comma == text.size() ? comma : comma + 1);
  }
  return out;
}

}  // namespace

Result<TestKnobs> read_test_knobs(const Environment& environment) {
  TestKnobs knobs;
  if (const auto value = environment("QUELTO_PRUEBAS"); value && !value->empty()) {
    std::string_view rest(*value);
    for (;;) {
      const std::size_t end = rest.find(';');
      const std::string_view item = rest.substr(0, end);
      if (item == "loopback") {
        knobs.loopback_ice = true;
      } else if (item.starts_with(kTimeoutsPrefix)) {
        knobs.timeouts = read_timeouts(item.substr(kTimeoutsPrefix.size()));
        if (!knobs.timeouts) return fail(malformed(item));
      } else {
        return fail(malformed(item));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (const auto file = environment("QUELTO_PRUEBAS_PORTAPAPELES"); file && !file->empty()) knobs.clipboard_file = *file;
  if (const auto sas = environment("QUELTO_PRUEBAS_SIN_SAS"); sas && !sas->empty()) knobs.without_sas = true;
  if (const auto service = environment("QUELTO_PRUEBAS_SERVICIO"); service && !service->empty()) knobs.as_service = true;
  return knobs;
}

#else

const bool kTestKnobsBuilt = false;

Result<TestKnobs> read_test_knobs(const Environment&) { return TestKnobs{}; }

#endif

const TestKnobs& test_knobs() {
  static const TestKnobs knobs = read_test_knobs(process_environment()).value_or(TestKnobs{});
  return knobs;
}

}  // namespace quelto::platform
