#pragma once
// What the agent can capture: the displays of the host and one BGRA picture per active
// display on request. This build only has the synthetic source (capture/sintetico.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/input.hpp"

namespace quelto::agent::capture {

struct CaptureDisplay {
  std::string id;    // the key by which displays are activated, split and tracked
  std::string name;  // shown to the viewer
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // left edge on the virtual desktop
  std::int32_t y = 0;  // top edge on the virtual desktop
  float scale = 1.0F;
  bool primary = false;

  bool operator==(const CaptureDisplay&) const = default;
};

struct DirtyRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const DirtyRect&) const = default;
};

// One picture: 4 bytes per pixel (blue, green, red, alpha), rows from the top. The pixels
// are shared and read-only: a source draws its next picture into the same storage once no
// frame holds it any more, so steady capture neither allocates nor copies whole pictures.
struct CapturedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::vector<DirtyRect> dirty;  // empty: nothing changed since the previous frame
  MonotonicClock::time_point captured_at{};
  std::size_t stride = 0;  // bytes from one row to the next
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> bytes() const {
    return data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>();
  }
};

using DisplayFrame = std::pair<std::string, CapturedFrame>;  // (display id, frame)

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Every display, active or not, in the source's fixed order.
  virtual Result<std::vector<CaptureDisplay>> displays() = 0;
  // Makes this display the only active one.
  virtual Status select_display(std::string_view id);
  // Replaces the active list, in the given order (an id may repeat); on an error the
  // previous list stays.
  virtual Status set_active_displays(std::span<const std::string> ids) = 0;
  // The frame of the first active display.
  virtual Result<std::optional<CapturedFrame>> capture();
  // One frame per entry of the active list, in its order.
  virtual Result<std::vector<DisplayFrame>> capture_all() = 0;
};

// The smallest rectangle holding every display: the virtual screen Windows reports.
platform::VirtualScreen bounding_box(std::span<const CaptureDisplay> displays);

// Reads QUELTO_CAPTURA ("sintetica": one simulated display, "sintetica-doble": two) and
// opens the matching source; anything else gets one display and a warning.
Result<std::unique_ptr<CaptureSource>> open_capture_source();

// A display as announced to the viewer, with the id of the track that carries it.
struct MonitorInfo {
  CaptureDisplay display;
  std::optional<std::string> track_id;

  bool operator==(const MonitorInfo&) const = default;
};

json::Value to_json(const MonitorInfo& monitor);

// The displays of a freshly opened source; a display gets the track id "quelto-<id>"
// when one of `tracked_display_ids` names it. Never fails: no source, no monitors.
std::vector<MonitorInfo> list_monitors(std::span<const std::string> tracked_display_ids);

}  // namespace quelto::agent::capture
