#include "crypto/transcript.hpp"

#include <sodium.h>

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "common/text.hpp"

namespace quelto::crypto {

namespace {

constexpr std::string_view kTranscriptStart = "quelto-handshake-v1";
constexpr std::string_view kFingerprintAttribute = "a=fingerprint:";

void sha256_update(crypto_hash_sha256_state& st, std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&st, bytes.data(), bytes.size());
}

std::string_view trim(std::string_view s) { return text::trim_unicode_space(s); }

struct WhitespaceSplit {
  std::string_view before;
  std::string_view after;
};

// Splits at the first Unicode white-space character. `after` still starts with the rest
// of that white space; every caller trims it.
std::optional<WhitespaceSplit> split_at_first_whitespace(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view rest = s.substr(i);
    if (trim(rest).data() != rest.data()) return WhitespaceSplit{s.substr(0, i), rest};
  }
  return std::nullopt;
}

std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string name_and_value(const WhitespaceSplit& split) {
  return ascii_case(split.before, false) + ' ' + ascii_case(trim(split.after), true);
}

}  // namespace

HandshakeTranscript HandshakeTranscript::initial() {
  HandshakeTranscript t;
  crypto_hash_sha256(t.value.data(), reinterpret_cast<const std::uint8_t*>(kTranscriptStart.data()), kTranscriptStart.size());
  return t;
}

void transcript_absorb(HandshakeTranscript& transcript, std::string_view label, std::span<const std::uint8_t> value) {
  const auto label_len = static_cast<std::uint8_t>(label.size());
  const auto n = static_cast<std::uint32_t>(value.size());
  const std::uint8_t value_len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  sha256_update(st, transcript.value);
  sha256_update(st, std::span(&label_len, 1));
  sha256_update(st, std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  sha256_update(st, value_len);
  sha256_update(st, value);
  crypto_hash_sha256_final(&st, transcript.value.data());
}

std::string capability_text(std::span<const std::string> capabilities) {
  std::vector<std::string_view> sorted(capabilities.begin(), capabilities.end());
  std::ranges::sort(sorted);
  const auto [first, last] = std::ranges::unique(sorted);
  sorted.erase(first, last);
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) out += ',';
    out += sorted[i];
  }
  return out;
}

void absorb_handshake_context(const TranscriptContext& context, HandshakeTranscript& transcript) {
  const std::uint8_t version[2] = {static_cast<std::uint8_t>(context.protocol_version >> 8),
                                   static_cast<std::uint8_t>(context.protocol_version)};
  transcript_absorb(transcript, "protocol-version", version);
  transcript_absorb(transcript, "session-id", context.session_id);
  transcript_absorb(transcript, "viewer-device-id", device_id_to_string(context.viewer_device_id));
  transcript_absorb(transcript, "host-device-id", device_id_to_string(context.host_device_id));
  transcript_absorb(transcript, "viewer-dtls", canonical_dtls_fingerprint(context.viewer_dtls));
  transcript_absorb(transcript, "host-dtls", canonical_dtls_fingerprint(context.host_dtls));
  transcript_absorb(transcript, "capabilities", capability_text(context.capabilities));
}

std::string canonical_dtls_fingerprint(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (const auto split = split_at_first_whitespace(trimmed)) return name_and_value(*split);
  return ascii_case(trimmed, true);
}

Result<std::string> dtls_fingerprint_from_sdp(std::string_view sdp) {
  while (true) {
    const std::size_t end = sdp.find('\n');
    // Trimming also drops the carriage return of a CR LF line end.
    const std::string_view line = trim(sdp.substr(0, end));
    if (line.starts_with(kFingerprintAttribute)) {
      const std::string_view value = trim(line.substr(kFingerprintAttribute.size()));
      const auto split = split_at_first_whitespace(value);
      if (!split) return quelto::fail(fmt::format("atributo a=fingerprint malformado: {}", value));
      return name_and_value(*split);
    }
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return quelto::fail("el SDP no tiene a=fingerprint");
}

Status check_dtls_fingerprint_unchanged(std::string_view first_sdp, std::string_view renegotiated_sdp) {
  auto first = with_context(dtls_fingerprint_from_sdp(first_sdp), "leyendo el fingerprint del SDP original");
  if (!first) return quelto::fail(std::move(first.error()));
  auto renegotiated = with_context(dtls_fingerprint_from_sdp(renegotiated_sdp), "leyendo el fingerprint del SDP renegociado");
  if (!renegotiated) return quelto::fail(std::move(renegotiated.error()));
  if (*first == *renegotiated) return {};
  return quelto::fail(fmt::format("la renegociación cambió el fingerprint DTLS ({} → {}): el handshake E2EE quedó atado a un "
                          "certificado que ya no es el que se usa",
                          *first, *renegotiated));
}

}  // namespace quelto::crypto
