#pragma once
// Self-update: the service loop's six-hour check of the signed update manifest. A newer
// version is downloaded, verified against the release key compiled into the agent, and
// put in place of the running executable ("quelto-agent.nuevo" is written beside it and
// the running one kept as "quelto-agent.anterior"). The new version runs from the next
// start of the process; nothing is tried while a session exists.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/service_loop.hpp"
#include "common/error.hpp"

namespace quelto::agent {

inline constexpr std::string_view kUpdateTarget = "quelto_agent::update";
// The largest announced size and the largest body accepted, inclusive.
inline constexpr std::uint64_t kMaxUpdateBytes = 64ull * 1024 * 1024;
inline constexpr std::string_view kNewExecutableName = "quelto-agent.nuevo";
inline constexpr std::string_view kPreviousExecutableName = "quelto-agent.anterior";

// The check runs inside a pass of the service loop, so a server that accepts and then
// goes silent must not hold the loop for long.
inline constexpr std::chrono::seconds kUpdateConnectTimeLimit{30};
inline constexpr std::chrono::seconds kUpdateStallTimeLimit{60};  // no byte received for this long
inline constexpr std::chrono::seconds kManifestTimeLimit{60};
inline constexpr std::chrono::minutes kDownloadTimeLimit{10};

// The JSON object served at the update URL.
struct Manifiesto {
  std::string version;
  std::string url;
  std::uint64_t bytes = 0;
  std::string firma;  // Base64 of the Ed25519 signature over the whole executable
};

Result<Manifiesto> parse_manifest(std::string_view text);

// The pieces between dots as unsigned 32-bit numbers (white space trimmed, one leading
// "+" allowed); a piece that is not such a number counts as 0.
std::vector<std::uint32_t> parse_u32_list(std::string_view text);

// True when `offered` is greater than `running`, position by position, a missing
// position counting as 0.
bool is_newer_version(std::string_view offered, std::string_view running);

// Puts `body` in place of the executable at `destination`: writes "quelto-agent.nuevo"
// beside it (with the executable's permissions), moves the executable to
// "quelto-agent.anterior" and the new file to its path, putting the old one back when
// that last rename fails. With `keep_previous` the executable at `destination` has never
// run (an update installed earlier by this process): "quelto-agent.anterior", the one
// running, stays, and only `destination` is replaced.
Status swap_executable(std::span<const std::uint8_t> body, const std::filesystem::path& destination,
                       bool keep_previous = false);

enum class UpdateOutcome : std::uint8_t { installed, nothing_to_do };

struct UpdateLimits {
  std::chrono::milliseconds connect = kUpdateConnectTimeLimit;
  std::chrono::milliseconds stall = kUpdateStallTimeLimit;
  std::chrono::milliseconds manifest = kManifestTimeLimit;
  std::chrono::milliseconds download = kDownloadTimeLimit;
};

struct UpdateSettings {
  // Standard Base64 of the release key (32 bytes); empty: this build has no key, and the
  // check does nothing.
  std::string public_key{};
  std::string running_version;
  // The executable to replace; empty: the running one.
  std::filesystem::path executable{};
  // A PEM file of trusted certificate authorities; empty: the system's.
  std::filesystem::path ca_file{};
  UpdateLimits limits{};
};

// The agent's: the key of the QUELTO_UPDATE_PUBLIC_KEY build setting, the agent's version
// and executable, the system's trust store and the limits above.
UpdateSettings agent_update_settings();

// One checker lives as long as the process: it remembers the version it has put in place,
// which runs only from the next start, so a later check neither installs that version
// again nor moves the never-started file over the previous good executable.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateSettings settings);

  boost::asio::awaitable<Result<UpdateOutcome>> check_for_update(std::string url, bool session_open);

  // The version installed by this process and waiting for the next start.
  const std::optional<std::string>& pending_version() const { return pending_version_; }

 private:
  Result<UpdateOutcome> check_blocking(const std::string& url);
  Result<std::filesystem::path> destination();

  UpdateSettings settings_;
  std::optional<std::string> pending_version_;
  // Resolved once: after a swap the system may name the running file by its new name.
  std::optional<std::filesystem::path> destination_;
};

// The service loop's work on its six-hour tick: the check, then the notice on standard
// output when a version was installed, or WARN "no se pudo revisar si hay actualizaciones".
ServiceWork::Tick update_tick(std::shared_ptr<UpdateChecker> checker);

}  // namespace quelto::agent
