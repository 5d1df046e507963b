#pragma once
// The handshake transcript: one running SHA-256 value into which the key exchange binds
// everything both sides must agree on (session, device IDs, DTLS fingerprints,
// capabilities, then every key, nonce and signature it carries). The byte encoding is
// protocol: a viewer has to reproduce it exactly.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "crypto/identity.hpp"

namespace quelto::crypto {

// The current SHA-256 value. Starts as SHA-256("quelto-handshake-v1").
struct HandshakeTranscript {
  std::array<std::uint8_t, 32> value;

  static HandshakeTranscript initial();
};

// What binds one handshake to its session, absorbed in declaration order.
struct TranscriptContext {
  std::uint16_t protocol_version = 1;
  std::string session_id;
  DeviceId viewer_device_id;
  DeviceId host_device_id;
  std::string viewer_dtls;  // as read by dtls_fingerprint_from_sdp
  std::string host_dtls;
  std::vector<std::string> capabilities;
};

// value = SHA-256(value || u8 len(label) || label || u32be len(value) || value).
void transcript_absorb(HandshakeTranscript& transcript, std::string_view label, std::span<const std::uint8_t> value);
inline void transcript_absorb(HandshakeTranscript& transcript, std::string_view label, std::string_view value) {
  transcript_absorb(transcript, label, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// Rows "protocol-version" to "capabilities", in that order.
void absorb_handshake_context(const TranscriptContext& context, HandshakeTranscript& transcript);

// The capability list sorted byte-wise, duplicates removed, joined by ",".
std::string capability_text(std::span<const std::string> capabilities);

// "<hash name in lower case> <VALUE IN UPPER CASE>" (ASCII case only); a text without
// white space comes back whole in upper case.
std::string canonical_dtls_fingerprint(std::string_view text);

// The canonical fingerprint of the first "a=fingerprint:" line of an SDP text.
Result<std::string> dtls_fingerprint_from_sdp(std::string_view sdp);

// Whether a renegotiated SDP still carries the DTLS certificate the handshake was bound to.
Status check_dtls_fingerprint_unchanged(std::string_view first_sdp, std::string_view renegotiated_sdp);

}  // namespace quelto::crypto
