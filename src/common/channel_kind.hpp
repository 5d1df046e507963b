#pragma once
// The session's three data channels. The value is the channel's number on the wire of
// the key schedule and the index of the channel in every per-channel table.

#include <array>
#include <cstdint>
#include <string_view>

namespace quelto {

enum class ChannelKind : std::uint8_t { control = 0, input = 1, bulk = 2 };

inline constexpr std::array<ChannelKind, 3> kChannelKinds{ChannelKind::control, ChannelKind::input, ChannelKind::bulk};

// The data-channel label: "quelto/control", "quelto/input", "quelto/bulk".
constexpr std::string_view channel_label(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::control: return "quelto/control";
    case ChannelKind::input: return "quelto/input";
    case ChannelKind::bulk: return "quelto/bulk";
  }
  return "quelto/?";
}

}  // namespace quelto
