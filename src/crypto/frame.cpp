#include "crypto/frame.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quelto::crypto {

namespace {

// RFC 8439: the 32-bit block counter bounds one message to 2^38 − 64 bytes.
constexpr std::uint64_t kCipherLimit = 274'877'906'880;

void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// The header is the associated data; its bytes 1 to 12 (epoch and sequence) the nonce.
std::span<const std::uint8_t, ChaChaPoly::kNonceBytes> nonce_of(const std::uint8_t* header) {
  return std::span<const std::uint8_t, ChaChaPoly::kNonceBytes>(header + 1, ChaChaPoly::kNonceBytes);
}

}  // namespace

struct detail::FrameAccess {
  template <std::size_t N>
  static CryptoResult<std::vector<std::uint8_t>> seal(DirectionState& d, PayloadKind kind,
                                                      const std::array<std::span<const std::uint8_t>, N>& payload) {
    if (d.sequence_ >= kFramesPerEpoch) {
      if (d.epoch_ == std::numeric_limits<std::uint32_t>::max()) return fail(CryptoError::Kind::NonceExhausted);
      d.enter_epoch(d.epoch_ + 1);
    }
    std::uint64_t payload_bytes = 0;
    for (const auto part : payload) payload_bytes += part.size();
    if (payload_bytes + 1 >= kCipherLimit) return fail(CryptoError::Kind::EncryptionFailed);

    std::vector<std::uint8_t> frame(static_cast<std::size_t>(payload_bytes) + kFrameOverhead);
    std::uint8_t* const header = frame.data();
    header[0] = kFrameVersion;
    put_be(header + 1, d.epoch_, 4);
    put_be(header + 5, d.sequence_, 8);

    const std::uint8_t kind_byte[1] = {static_cast<std::uint8_t>(kind)};
    std::array<std::span<const std::uint8_t>, N + 1> plaintext;
    plaintext[0] = kind_byte;
    std::ranges::copy(payload, plaintext.begin() + 1);
    if (!d.cipher_.seal(nonce_of(header), std::span(header, kFrameHeaderBytes), plaintext, header + kFrameHeaderBytes,
                        std::span<std::uint8_t>(frame).last<kFrameTagBytes>()))
      return fail(CryptoError::Kind::EncryptionFailed);
    ++d.sequence_;
    return frame;
  }

  static CryptoResult<OpenedFrame> open(DirectionState& d, std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameOverhead) return fail(CryptoError::Kind::MalformedFrame);
    const std::uint8_t* const header = frame.data();
    if (header[0] != kFrameVersion) return fail(CryptoError::unsupported_frame_version(header[0]));
    const auto epoch = static_cast<std::uint32_t>(get_be(header + 1, 4));
    const std::uint64_t sequence = get_be(header + 5, 8);

    if (epoch == d.epoch_) {
      if (sequence != d.sequence_) return fail(CryptoError::sequence_violation(d.sequence_, sequence));
    } else if (epoch < d.epoch_ || epoch - d.epoch_ > kMaxEpochLead) {
      return fail(CryptoError::sequence_violation(d.sequence_, sequence));
    } else {
      // Only the DTLS-authenticated peer can put frames on a data channel, so moving to
      // the frame's epoch before its tag is checked lets no outsider push the keys ahead.
      d.enter_epoch(epoch);
      if (sequence != 0) return fail(CryptoError::sequence_violation(0, sequence));
    }

    const std::size_t sealed_bytes = frame.size() - kFrameHeaderBytes - kFrameTagBytes;
    if (sealed_bytes >= kCipherLimit) return fail(CryptoError::Kind::DecryptionFailed);
    const std::uint8_t* const sealed = header + kFrameHeaderBytes;
    const std::uint8_t* const tag = sealed + sealed_bytes;

    OpenedFrame opened;
    opened.payload.resize(sealed_bytes - 1);
    const std::array<std::span<std::uint8_t>, 2> plaintext = {std::span(&opened.kind_byte, 1), std::span(opened.payload)};
    const bool ok = d.cipher_.open(nonce_of(header), std::span(header, kFrameHeaderBytes), std::span(sealed, sealed_bytes),
                                   plaintext, std::span<const std::uint8_t, kFrameTagBytes>(tag, kFrameTagBytes));
    if (!ok) return fail(CryptoError::Kind::DecryptionFailed);
    ++d.sequence_;
    return opened;
  }

  static void set_position(DirectionState& d, std::uint32_t epoch, std::uint64_t sequence) {
    d.enter_epoch(epoch);
    d.sequence_ = sequence;
  }
};

CryptoResult<std::vector<std::uint8_t>> seal_frame(DirectionState& send, PayloadKind kind,
                                                   std::span<const std::uint8_t> payload) {
  return detail::FrameAccess::seal(send, kind, std::array{payload});
}

CryptoResult<OpenedFrame> open_frame(DirectionState& receive, std::span<const std::uint8_t> frame) {
  return detail::FrameAccess::open(receive, frame);
}

CryptoResult<std::vector<std::uint8_t>> seal_binary_message(DirectionState& send, std::string_view header_json,
                                                            std::span<const std::uint8_t> raw) {
  if (header_json.size() > kMaxBinaryHeaderBytes) return fail(CryptoError::Kind::MalformedFrame);
  std::uint8_t length[2];
  put_be(length, header_json.size(), 2);
  const std::span header(reinterpret_cast<const std::uint8_t*>(header_json.data()), header_json.size());
  return detail::FrameAccess::seal(send, PayloadKind::binary,
                                   std::array<std::span<const std::uint8_t>, 3>{length, header, raw});
}

std::optional<BinaryMessageView> split_binary_message(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  const auto header_bytes = static_cast<std::size_t>(get_be(payload.data(), 2));
  if (payload.size() - 2 < header_bytes) return std::nullopt;
  return BinaryMessageView{
      std::string_view(reinterpret_cast<const char*>(payload.data() + 2), header_bytes),
      payload.subspan(2 + header_bytes),
  };
}

void set_position_for_testing(DirectionState& direction, std::uint32_t epoch, std::uint64_t sequence) {
  detail::FrameAccess::set_position(direction, epoch, sequence);
}

}  // namespace quelto::crypto
