#pragma once
// Sealed frames: after the key exchange every data-channel message travels as
//   version (1) | epoch (u32 BE) | sequence (u64 BE) | ChaCha20-Poly1305(kind byte | payload) | tag (16)
// with the 13 header bytes as associated data and header bytes 1..12 as the nonce. Each
// direction carries consecutive sequence numbers; keys move to a new epoch after 2^24
// frames.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/crypto_error.hpp"
#include "crypto/session_keys.hpp"

namespace quelto::crypto {

inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderBytes = 13;
inline constexpr std::size_t kFrameTagBytes = 16;
// Header, kind byte and tag: an empty payload gives a frame of this size.
inline constexpr std::size_t kFrameOverhead = kFrameHeaderBytes + 1 + kFrameTagBytes;
inline constexpr std::uint64_t kFramesPerEpoch = std::uint64_t{1} << 24;
// How far ahead of the receiver a frame's epoch may be.
inline constexpr std::uint32_t kMaxEpochLead = 64;
inline constexpr std::size_t kMaxBinaryHeaderBytes = 65535;

enum class PayloadKind : std::uint8_t { json = 1, binary = 2 };

struct OpenedFrame {
  // 1 for JSON, 2 for a binary message; any other byte is reported as it came.
  std::uint8_t kind_byte = 0;
  std::vector<std::uint8_t> payload;

  bool is_json() const { return kind_byte == static_cast<std::uint8_t>(PayloadKind::json); }
  bool is_binary() const { return kind_byte == static_cast<std::uint8_t>(PayloadKind::binary); }
};

// One frame of `payload` with the sending direction. `NonceExhausted` once the last epoch
// is used up; `EncryptionFailed` for a payload beyond the cipher's limit.
CryptoResult<std::vector<std::uint8_t>> seal_frame(DirectionState& send, PayloadKind kind,
                                                   std::span<const std::uint8_t> payload);
inline CryptoResult<std::vector<std::uint8_t>> seal_frame(DirectionState& send, PayloadKind kind, std::string_view text) {
  return seal_frame(send, kind, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Checks and decrypts one frame with the receiving direction: `MalformedFrame`,
// `UnsupportedFrameVersion`, `SequenceViolation` or `DecryptionFailed`. A frame whose
// epoch is 1 to 64 ahead moves the direction to that epoch before any other check.
CryptoResult<OpenedFrame> open_frame(DirectionState& receive, std::span<const std::uint8_t> frame);

// A binary message (u16 BE header length | JSON header | raw bytes) sealed as one frame
// of the binary kind, without assembling the plaintext first. A header over 65535 bytes
// is `MalformedFrame` and seals nothing.
CryptoResult<std::vector<std::uint8_t>> seal_binary_message(DirectionState& send, std::string_view header_json,
                                                            std::span<const std::uint8_t> raw);

struct BinaryMessageView {
  std::string_view header;  // the JSON text, still to be parsed
  std::span<const std::uint8_t> raw;
};

// The parts of an opened binary payload; nothing when it is too short to be one.
std::optional<BinaryMessageView> split_binary_message(std::span<const std::uint8_t> payload);

// Moves a direction to any epoch and sequence (with that epoch's key), so tests reach the
// epoch and sequence limits without sealing 2^24 frames.
void set_position_for_testing(DirectionState& direction, std::uint32_t epoch, std::uint64_t sequence);

}  // namespace quelto::crypto
