#pragma once
// One total video bitrate shared over the displays of a session: each display first
// gets a floor of 300 kbps, the rest goes in proportion to the square root of its pixel
// count, the focused display counting double.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/encode/openh264.hpp"
#include "common/error.hpp"

namespace quelto::agent::session {

struct DisplaySize {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Kilobits per second by display id; an id listed twice has one entry (the later).
using BitrateSplit = std::map<std::string, std::uint32_t, std::less<>>;
using EncoderMap = std::map<std::string, std::unique_ptr<encode::VideoEncoder>, std::less<>>;

BitrateSplit split_bitrate(std::uint32_t total_kbps, std::span<const DisplaySize> displays,
                           std::optional<std::string_view> focus);

// Hands the split to the encoders (each ignores a change below 15 %); displays without
// an encoder are passed over. The first encoder error ends the walk and is returned.
Status apply_bitrate_split(EncoderMap& encoders, std::span<const DisplaySize> displays, std::uint32_t total_kbps,
                           std::optional<std::string_view> focus);

}  // namespace quelto::agent::session
