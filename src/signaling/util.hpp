#pragma once
// Message ids, time stamps and the display form of device IDs: the conventions every
// message the agent builds follows, on the signaling connection and on data channels.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace quelto::signaling {

inline constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kMessageIdPrefix = "m_";

// n characters of kIdAlphabet drawn from 32 fresh random bytes; beyond 32 characters the
// draw repeats (character i equals character i - 32). n = 0 gives the empty text.
std::string random_id(std::size_t n);

// "m_" followed by random_id(10): the id of every message the agent builds.
std::string message_id();

// Whole milliseconds since 1970-01-01 UTC; 0 when the clock reads before 1970.
std::int64_t unix_time_ms();
std::int64_t unix_time_ms(const WallClock& clock);

// A nine-byte text that can be cut between characters after bytes 3 and 6 comes out as
// three groups of three separated by single blanks ("123 456 789"); any other text is
// returned unchanged.
std::string format_device_id(std::string_view text);

}  // namespace quelto::signaling
