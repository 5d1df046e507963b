#pragma once
// Payloads of the signaling protocol that the agent reads or builds itself, and the
// builders that wrap an outgoing payload into a complete envelope.
//
// Reading: a payload is a JSON object (or the array of its fields in declaration order);
// keys match exactly, unknown keys are ignored, an optional field is absent when missing
// or null, a defaulted field takes its default only when missing, integers must be
// written without fraction or exponent and fit their width. Errors are the JSON
// reader's. Writing: keys come out in ascending byte order and absent optional fields are
// left out, never written as null.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "signaling/envelope.hpp"

namespace quelto::signaling {

// One STUN or TURN server offered for sessions; handed on unchanged.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::optional<std::int64_t> expires_at;
  bool operator==(const IceServer&) const = default;
};

// `server_hello`: the server's first message on every connection.
struct ServerHello {
  std::string server_version;
  std::vector<std::uint16_t> protocol_versions;
  std::string nonce;  // Base64 of the registration challenge
  std::uint32_t keepalive_secs = 0;
  std::vector<IceServer> ice_servers;  // empty when the server sends none
  std::int64_t server_time = 0;
};

// `register_ok`: the server accepted the registration.
struct RegisterOk {
  std::string device_id;
  bool assigned = false;  // the ID was assigned by this registration
  std::uint32_t session_ttl_secs = 0;
};

// `error`: a refusal or error report of the server.
struct ErrorPayload {
  std::string code;
  std::string message;
  std::optional<std::string> ref_id;
};

// `register`: built by the registration.
struct Register {
  std::string role;
  std::uint16_t protocol_version = kProtocolVersion;
  std::string public_key;  // Base64 of the 32-byte Ed25519 public key
  std::optional<std::string> device_id;
  std::string signature;  // Base64 of the 64-byte registration signature
  std::string name;
  std::string platform;
  std::string app_version;
  std::vector<std::string> capabilities;
};

// `connect_response`: the agent's answer to a viewer's connection request.
struct ConnectResponse {
  std::string session_id;
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<std::string> host_public_key;
  std::vector<std::string> capabilities;  // written only when not empty
  std::optional<std::uint64_t> retry_after_ms;
};

// `offer` (built here) and `answer` (read by the session runner).
struct Sdp {
  std::string session_id;
  std::string sdp;
  bool operator==(const Sdp&) const = default;
};

// `ice_candidate`, in both directions.
struct IceCandidate {
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  bool operator==(const IceCandidate&) const = default;
};

Result<ServerHello> parse_server_hello(const json::Value& payload);
Result<std::vector<IceServer>> parse_ice_servers(const json::Value& list);
Result<RegisterOk> parse_register_ok(const json::Value& payload);
Result<ErrorPayload> parse_error_payload(const json::Value& payload);
Result<Sdp> parse_sdp(const json::Value& payload);
Result<IceCandidate> parse_ice_candidate(const json::Value& payload);

// Sets `capabilities` of an object under construction to an array of the texts, in
// order (an empty list gives an empty array), replacing any earlier value.
void insert_capabilities(json::Value& object, std::span<const std::string> capabilities);

// Complete fresh envelopes (Envelope::with_re / with_to address them afterwards). The
// envelope builders that return a Result fail only where the JSON conversion would,
// which a well-formed record never does.
Result<Envelope> register_envelope(Register payload);
Result<Envelope> connect_response_envelope(ConnectResponse payload);
Envelope offer_envelope(Sdp payload);
Envelope ice_candidate_envelope(IceCandidate payload);

json::Value ice_candidate_payload(const IceCandidate& candidate);

}  // namespace quelto::signaling
