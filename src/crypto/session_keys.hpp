#pragma once
// The session's keys after the key exchange: the root key, and one cipher per data
// channel, handed out at most once. Keys are derived per direction, channel and key
// epoch with HKDF-Expand from the root key.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/channel_kind.hpp"
#include "crypto/aead.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/handshake.hpp"

namespace quelto::crypto {

using quelto::ChannelKind;
using quelto::channel_label;

// "control", "input", "bulk": the name in the key labels.
std::string_view channel_key_name(ChannelKind kind);

enum class Direction : std::uint8_t { host_to_viewer, viewer_to_host };

// "host->viewer", "viewer->host".
std::string_view direction_label(Direction direction);

// The 32-byte key of one direction of one channel in one epoch.
SecretArray<32> derive_channel_key(std::span<const std::uint8_t, 32> root_key, Direction direction, ChannelKind channel,
                                   std::uint32_t epoch);

namespace detail {
struct FrameAccess;
}  // namespace detail

// The key state of one direction of one channel. Sealing (sending) or opening (receiving)
// a frame moves it forward; it never goes back. Key material is wiped on release.
class DirectionState {
 public:
  // Epoch 0, sequence 0.
  DirectionState(Direction direction, std::span<const std::uint8_t, 32> root_key, ChannelKind channel);
  DirectionState(DirectionState&&) noexcept = default;
  DirectionState& operator=(DirectionState&&) noexcept = default;

  Direction direction() const { return direction_; }
  ChannelKind channel() const { return channel_; }
  std::uint32_t epoch() const { return epoch_; }
  // Sending: the sequence number of the next frame; receiving: the one expected next.
  std::uint64_t sequence() const { return sequence_; }
  std::span<const std::uint8_t, 32> key() const { return key_.span(); }

 private:
  friend struct detail::FrameAccess;

  // Wipes the current key and moves to the first frame of `epoch`.
  void enter_epoch(std::uint32_t epoch);

  Direction direction_;
  ChannelKind channel_;
  SecretArray<32> root_key_;
  SecretArray<32> key_;
  std::uint64_t sequence_ = 0;
  std::uint32_t epoch_ = 0;
  ChaChaPoly cipher_;  // keyed with key_
};

// Both directions of one channel, from the point of view of its holder.
struct ChannelCipher {
  DirectionState send;
  DirectionState receive;
};

// The per-session key holder.
class SessionCrypto {
 public:
  std::span<const std::uint8_t, 32> root_key() const { return root_key_.span(); }
  const PublicKey& viewer_static_key() const { return viewer_static_key_; }
  std::uint64_t sas() const { return sas_; }
  std::uint8_t role() const { return role_; }

 private:
  friend SessionCrypto new_session_crypto(HandshakeOutcome& outcome);
  friend CryptoResult<ChannelCipher> take_channel(SessionCrypto& crypto, ChannelKind kind);

  SessionCrypto() = default;

  std::array<bool, 3> taken_{};
  SecretArray<32> root_key_;
  PublicKey viewer_static_key_{};
  std::uint64_t sas_ = 0;
  std::uint8_t role_ = kHostRole;
};

// Keeps what the session needs of the outcome and wipes the outcome's three keys.
SessionCrypto new_session_crypto(HandshakeOutcome& outcome);

// The cipher of a channel, once per session; the second request is `ChannelAlreadyTaken`.
// The host role sends with "host->viewer" and receives with "viewer->host"; the viewer
// role the reverse.
CryptoResult<ChannelCipher> take_channel(SessionCrypto& crypto, ChannelKind kind);

}  // namespace quelto::crypto
