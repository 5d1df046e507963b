#pragma once
// Settings that end-to-end tests give the agent through its environment: shorter session
// time-outs, ICE on the loopback interface only, a file standing in for the clipboard and
// a Windows without "sas.dll". They change security limits, so they exist only in builds
// made for tests (the build option QUELTO_TEST_KNOBS); any other build ignores the
// variables entirely.
//
//   QUELTO_PRUEBAS               items separated by ";": "loopback" (ICE candidates on
//                                127.0.0.1 only) and "tiempos=<started>,<channels>,<secured>"
//                                (the session time-outs in milliseconds)
//   QUELTO_PRUEBAS_PORTAPAPELES  the file that plays the clipboard
//   QUELTO_PRUEBAS_SIN_SAS       any non-empty value: "sas.dll" cannot be loaded
//   QUELTO_PRUEBAS_SERVICIO      any non-empty value: the process runs as the installed
//                                service, as if the service manager had started it

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "platform/known_folders.hpp"

namespace quelto::platform {

// Whether this build reads the test variables at all.
extern const bool kTestKnobsBuilt;

struct TestKnobs {
  bool loopback_ice = false;
  // Started, channels open, secured.
  std::optional<std::array<std::chrono::milliseconds, 3>> timeouts;
  std::optional<std::filesystem::path> clipboard_file;
  bool without_sas = false;
  bool as_service = false;
};

// The knobs the environment sets. A value that does not read is an error naming the
// variable, never a default. Without test knobs in the build: always none.
Result<TestKnobs> read_test_knobs(const Environment& environment);

// The process's knobs, read once. The start-up refuses a malformed value before anything
// asks for them; should one still be met here, it counts as no knob at all.
const TestKnobs& test_knobs();

}  // namespace quelto::platform
