#include "agent/capture/source.hpp"

#include <algorithm>
#include <cstdlib>

#include "agent/capture/sintetico.hpp"
#include "common/log.hpp"
#include "platform/input.hpp"

namespace quelto::agent::capture {

namespace {

// Opened by the session runner, and logged as part of it.
constexpr std::string_view kTarget = "quelto_agent::session::runner";

// The simulated displays are this machine's whole desktop: input positions are scaled
// to their bounding box, as Windows scales them to the monitors' union.
std::unique_ptr<CaptureSource> simulated_desktop(std::unique_ptr<SyntheticSource> source) {
  auto displays = source->displays();
  if (displays && !displays->empty()) platform::set_simulated_virtual_screen(bounding_box(*displays));
  return source;
}

}  // namespace

platform::VirtualScreen bounding_box(std::span<const CaptureDisplay> displays) {
  if (displays.empty()) return {};
  std::int64_t left = displays.front().x, top = displays.front().y;
  std::int64_t right = left, bottom = top;
  for (const CaptureDisplay& d : displays) {
    left = std::min<std::int64_t>(left, d.x);
    top = std::min<std::int64_t>(top, d.y);
    right = std::max<std::int64_t>(right, std::int64_t{d.x} + d.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{d.y} + d.height);
  }
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right - left),
          static_cast<std::int32_t>(bottom - top)};
}

Status CaptureSource::select_display(std::string_view id) {
  const std::string ids[] = {std::string(id)};
  return set_active_displays(ids);
}

Result<std::optional<CapturedFrame>> CaptureSource::capture() {
  auto frames = capture_all();
  if (!frames) return std::unexpected(std::move(frames.error()));
  if (frames->empty()) return std::optional<CapturedFrame>{};
  return std::optional<CapturedFrame>(std::move(frames->front().second));
}

Result<std::unique_ptr<CaptureSource>> open_capture_source() {
  const char* choice = std::getenv("QUELTO_CAPTURA");
  const std::string_view value = choice ? choice : "";
  if (choice && value == "sintetica") {
    log::info(kTarget, "captura sintética, pedida por QUELTO_CAPTURA");
    return simulated_desktop(synthetic_single_screen());
  }
  if (choice && value == "sintetica-doble") {
    log::info(kTarget, "dos pantallas sintéticas, pedidas por QUELTO_CAPTURA");
    return simulated_desktop(synthetic_dual_screen());
  }
  log::warn(kTarget, "sin captura real en esta plataforma: se transmite un patrón de prueba");
  return simulated_desktop(synthetic_single_screen());
}

json::Value to_json(const MonitorInfo& monitor) {
  const CaptureDisplay& d = monitor.display;
  json::Value v = json::Value::object();
  v["id"] = d.id;
  v["name"] = d.name;
  v["width"] = d.width;
  v["height"] = d.height;
  v["x"] = d.x;
  v["y"] = d.y;
  v["scale"] = d.scale;
  v["primary"] = d.primary;
  if (monitor.track_id) v["track_id"] = *monitor.track_id;
  return v;
}

std::vector<MonitorInfo> list_monitors(std::span<const std::string> tracked_display_ids) {
  auto source = open_capture_source();
  if (!source) return {};
  auto displays = (*source)->displays();
  if (!displays) return {};
  std::vector<MonitorInfo> monitors;
  monitors.reserve(displays->size());
  for (auto& d : *displays) {
    std::optional<std::string> track_id;
    if (std::ranges::find(tracked_display_ids, d.id) != tracked_display_ids.end()) track_id = "quelto-" + d.id;
    monitors.push_back(MonitorInfo{std::move(d), std::move(track_id)});
  }
  return monitors;
}

}  // namespace quelto::agent::capture
