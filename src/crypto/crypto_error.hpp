#pragma once
// The error kinds of the security core. Each kind has a fixed Spanish display text and a
// diagnostic form; the value owns nothing and is copied freely.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quelto::crypto {

class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    InvalidLength,
    InvalidEncoding,
    InvalidPublicKey,
    InvalidSignature,
    InvalidFingerprint,
    InvalidDeviceId,
    HandshakeVersionMismatch,
    NonContributoryKeyExchange,
    KeyConfirmationFailed,
    ChannelAlreadyTaken,
    MalformedFrame,
    UnsupportedFrameVersion,
    DecryptionFailed,
    EncryptionFailed,
    SequenceViolation,
    NonceExhausted,
    InvalidCredential,
    WeakCredential,
    CredentialExpired,
    KdfFailure,
    InvalidJson,
  };

  static CryptoError invalid_length(const char* what, std::size_t expected, std::size_t actual) {
    return CryptoError(Kind::InvalidLength, what, expected, actual);
  }
  static CryptoError invalid_encoding(const char* what) { return CryptoError(Kind::InvalidEncoding, what); }
  static CryptoError handshake_version_mismatch(std::uint16_t local, std::uint16_t remote) {
    return CryptoError(Kind::HandshakeVersionMismatch, nullptr, local, remote);
  }
  static CryptoError channel_already_taken(const char* label) { return CryptoError(Kind::ChannelAlreadyTaken, label); }
  static CryptoError unsupported_frame_version(std::uint8_t version) {
    return CryptoError(Kind::UnsupportedFrameVersion, nullptr, version, 0);
  }
  static CryptoError sequence_violation(std::uint64_t expected, std::uint64_t actual) {
    return CryptoError(Kind::SequenceViolation, nullptr, expected, actual);
  }
  static CryptoError weak_credential(const char* reason) { return CryptoError(Kind::WeakCredential, reason); }
  // Kinds that carry no data.
  static CryptoError of(Kind kind) { return CryptoError(kind); }

  Kind kind() const { return kind_; }
  const char* text() const { return text_; }
  std::uint64_t first() const { return a_; }
  std::uint64_t second() const { return b_; }

  // The user-facing text.
  std::string display() const;
  // The diagnostic form: name and data, e.g. `InvalidLength { what: "x", expected: 32, actual: 31 }`.
  std::string debug() const;
  // As the cause of a context-chain error.
  Error to_error() const { return Error(display()); }

  // Texts are compared by content: equal constants may live at different addresses.
  bool operator==(const CryptoError& o) const {
    return kind_ == o.kind_ && a_ == o.a_ && b_ == o.b_ &&
           std::string_view(text_ ? text_ : "") == std::string_view(o.text_ ? o.text_ : "");
  }

 private:
  explicit CryptoError(Kind kind, const char* text = nullptr, std::uint64_t a = 0, std::uint64_t b = 0)
      : kind_(kind), text_(text), a_(a), b_(b) {}

  Kind kind_;
  const char* text_;
  std::uint64_t a_;
  std::uint64_t b_;
};

std::string_view kind_name(CryptoError::Kind kind);

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

inline std::unexpected<CryptoError> fail(CryptoError e) { return std::unexpected(e); }
inline std::unexpected<CryptoError> fail(CryptoError::Kind k) { return std::unexpected(CryptoError::of(k)); }

}  // namespace quelto::crypto
