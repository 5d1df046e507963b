#include "crypto/session_keys.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/hkdf.hpp"

namespace quelto::crypto {

namespace {

constexpr std::string_view kKeyLabelPrefix = "quelto/v1 key ";
constexpr std::string_view kEpochLabel = " epoch ";

}  // namespace

std::string_view channel_key_name(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::control: return "control";
    case ChannelKind::input: return "input";
    case ChannelKind::bulk: return "bulk";
  }
  return {};
}

std::string_view direction_label(Direction direction) {
  return direction == Direction::host_to_viewer ? "host->viewer" : "viewer->host";
}

SecretArray<32> derive_channel_key(std::span<const std::uint8_t, 32> root_key, Direction direction, ChannelKind channel,
                                   std::uint32_t epoch) {
  // "quelto/v1 key " label " " name " epoch " u32be(epoch): at most 45 bytes.
  std::array<std::uint8_t, 48> info{};
  auto out = info.begin();
  auto put = [&](std::string_view text) { out = std::ranges::copy(text, out).out; };
  put(kKeyLabelPrefix);
  put(direction_label(direction));
  put(" ");
  put(channel_key_name(channel));
  put(kEpochLabel);
  for (const int shift : {24, 16, 8, 0}) *out++ = static_cast<std::uint8_t>(epoch >> shift);
  SecretArray<32> key;
  hkdf_expand(root_key, std::span(info.begin(), out), key.span());
  return key;
}

DirectionState::DirectionState(Direction direction, std::span<const std::uint8_t, 32> root_key, ChannelKind channel)
    : direction_(direction),
      channel_(channel),
      root_key_(root_key),
      key_(derive_channel_key(root_key, direction, channel, 0)) {
  cipher_.set_key(key_.span());
}

void DirectionState::enter_epoch(std::uint32_t epoch) {
  sodium_memzero(key_.data(), key_.size());
  key_ = derive_channel_key(root_key_.span(), direction_, channel_, epoch);
  epoch_ = epoch;
  sequence_ = 0;
  cipher_.set_key(key_.span());
}

SessionCrypto new_session_crypto(HandshakeOutcome& outcome) {
  SessionCrypto crypto;
  crypto.root_key_ = outcome.root_key;
  crypto.viewer_static_key_ = outcome.viewer_static_key;
  crypto.sas_ = outcome.sas;
  crypto.role_ = outcome.role;
  for (auto* key : {&outcome.root_key, &outcome.viewer_confirmation_key, &outcome.host_confirmation_key})
    sodium_memzero(key->data(), key->size());
  return crypto;
}

CryptoResult<ChannelCipher> take_channel(SessionCrypto& crypto, ChannelKind kind) {
  auto& taken = crypto.taken_[static_cast<std::size_t>(kind)];
  if (taken) return fail(CryptoError::channel_already_taken(channel_label(kind).data()));
  taken = true;
  const bool host = crypto.role_ == kHostRole;
  const Direction sending = host ? Direction::host_to_viewer : Direction::viewer_to_host;
  const Direction receiving = host ? Direction::viewer_to_host : Direction::host_to_viewer;
  return ChannelCipher{DirectionState(sending, crypto.root_key_.span(), kind),
                       DirectionState(receiving, crypto.root_key_.span(), kind)};
}

}  // namespace quelto::crypto
