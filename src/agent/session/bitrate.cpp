#include "agent/session/bitrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quelto::agent::session {

namespace {

constexpr std::uint32_t kFloorKbps = 300;
constexpr std::uint32_t kMaxKbps = std::numeric_limits<std::uint32_t>::max();

// Single precision throughout, so every platform splits the same total the same way.
float weight_of(const DisplaySize& d, std::optional<std::string_view> focus) {
  const float root = std::sqrt(static_cast<float>(d.width) * static_cast<float>(d.height));
  const float weight = std::max(root, 1.0F);
  return focus && *focus == d.id ? weight * 2.0F : weight;
}

// The fraction is dropped; nothing negative, undefined or too large wraps around.
std::uint32_t whole_kbps(float share) {
  if (!(share > 0.0F)) return 0;
  if (share >= 4294967296.0F) return kMaxKbps;
  return static_cast<std::uint32_t>(share);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return b > kMaxKbps - a ? kMaxKbps : a + b; }

}  // namespace

BitrateSplit split_bitrate(std::uint32_t total, std::span<const DisplaySize> displays,
                           std::optional<std::string_view> focus) {
  BitrateSplit split;
  const std::uint64_t n = displays.size();
  if (n == 0) return split;
  if (n == 1) {
    split[displays[0].id] = std::max(total, kFloorKbps);
    return split;
  }
  const std::uint64_t floors = n * kFloorKbps;
  if (total <= floors) {
    const auto equal = static_cast<std::uint32_t>(std::max<std::uint64_t>(total / n, 1));
    for (const auto& d : displays) split[d.id] = equal;
    return split;
  }
  const auto rest = static_cast<float>(total - floors);
  std::vector<float> weights;
  weights.reserve(displays.size());
  float sum = 0.0F;
  for (const auto& d : displays) {
    weights.push_back(weight_of(d, focus));
    sum += weights.back();
  }
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const float share = (weights[i] / sum) * rest;
    split[displays[i].id] = saturating_add(kFloorKbps, whole_kbps(share));
  }
  return split;
}

Status apply_bitrate_split(EncoderMap& encoders, std::span<const DisplaySize> displays, std::uint32_t total,
                           std::optional<std::string_view> focus) {
  for (const auto& [id, kbps] : split_bitrate(total, displays, focus)) {
    const auto it = encoders.find(id);
    if (it == encoders.end()) continue;
    if (auto done = it->second->set_bitrate(kbps); !done) return done;
  }
  return {};
}

}  // namespace quelto::agent::session
