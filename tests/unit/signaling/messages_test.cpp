#include "signaling/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelto::signaling {
namespace {

using json::Value;

Value parse(std::string_view text) { return Value::parse(text); }

// Keys of `d` in the order the writer puts them on the wire.
std::vector<std::string> wire_keys(const Envelope& e) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : e.d.items()) keys.push_back(key);
  return keys;
}

TEST(RegisterOk, DefaultsApplyOnlyWhenMissing) {
  auto only_id = parse_register_ok(parse(R"({"device_id":"123456789","other":[1,2]})"));
  ASSERT_TRUE(only_id.has_value());
  EXPECT_EQ(only_id->device_id, "123456789");
  EXPECT_FALSE(only_id->assigned);
  EXPECT_EQ(only_id->session_ttl_secs, 0u);

  auto max = parse_register_ok(parse(R"({"device_id":"1","assigned":true,"session_ttl_secs":4294967295})"));
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE(max->assigned);
  EXPECT_EQ(max->session_ttl_secs, 4294967295u);

  for (const char* bad : {R"({"device_id":"1","assigned":null})", R"({"device_id":"1","session_ttl_secs":4294967296})",
                          R"({"device_id":"1","session_ttl_secs":-1})", R"({"device_id":"1","session_ttl_secs":1.5})",
                          R"({"assigned":true})", R"({"device_id":5})", R"("123456789")"})
    EXPECT_FALSE(parse_register_ok(parse(bad)).has_value()) << bad;
}

TEST(RegisterOk, RepeatedKeyReadsTheLaterValueAfterEnvelopeParsing) {
  auto e = parse_envelope(R"({"v":1,"t":"register_ok","id":"m","ts":0,"d":{"device_id":"111111111","device_id":"222222222"}})");
  ASSERT_TRUE(e.has_value());
  auto ok = parse_register_ok(e->d);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->device_id, "222222222");
}

TEST(ErrorPayload, ReadsOptionalRefAndRequiresMessage) {
  auto e = parse_error_payload(parse(R"({"code":"BAD","message":"no","ref_id":null})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "BAD");
  EXPECT_EQ(e->message, "no");
  EXPECT_FALSE(e->ref_id.has_value());
  EXPECT_EQ(parse_error_payload(parse(R"(["C","M","r"])"))->ref_id, "r");
  EXPECT_FALSE(parse_error_payload(parse(R"({"code":"BAD"})")).has_value());
}

TEST(ServerHello, ReadsEveryFieldAndTheIceServerList) {
  auto h = parse_server_hello(parse(R"({"server_version":"1.2","protocol_versions":[3,1],"nonce":"AAEC",
      "keepalive_secs":45,"server_time":-3,"ice_servers":[
        {"urls":["stun:a"]},
        {"urls":["turn:b","turns:c"],"username":"u","credential":"p","expires_at":-1}]})"));
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(h->server_version, "1.2");
  EXPECT_EQ(h->protocol_versions, (std::vector<std::uint16_t>{3, 1}));
  EXPECT_EQ(h->nonce, "AAEC");
  EXPECT_EQ(h->keepalive_secs, 45u);
  EXPECT_EQ(h->server_time, -3);
  ASSERT_EQ(h->ice_servers.size(), 2u);
  EXPECT_EQ(h->ice_servers[0], (IceServer{{"stun:a"}, {}, {}, {}}));
  EXPECT_EQ(h->ice_servers[1], (IceServer{{"turn:b", "turns:c"}, "u", "p", -1}));
}

TEST(ServerHello, RefusesWhatTheProtocolRefuses) {
  const std::string base = R"("server_version":"1","protocol_versions":[1],"nonce":"","keepalive_secs":0,"server_time":0)";
  auto without_ice = parse_server_hello(parse("{" + base + "}"));
  ASSERT_TRUE(without_ice.has_value());
  EXPECT_TRUE(without_ice->ice_servers.empty());

  for (const std::string extra : {R"("ice_servers":null)", R"("ice_servers":{})", R"("ice_servers":[{"urls":"stun:a"}])",
                                  R"("ice_servers":[{"urls":["a"]},{"username":"u"}])",
                                  R"("ice_servers":[{"urls":["a"],"expires_at":9223372036854775808}])",
                                  R"("protocol_versions":[1,65536])"})
    EXPECT_FALSE(parse_server_hello(parse("{" + base + "," + extra + "}")).has_value()) << extra;

  EXPECT_FALSE(parse_server_hello(parse(R"({"protocol_versions":[1],"nonce":"","keepalive_secs":0,"server_time":0})")).has_value());
  EXPECT_FALSE(parse_ice_servers(parse(R"([{"urls":[1]}])")).has_value());
}

TEST(SdpAndCandidates, ReadObjectAndArrayForms) {
  EXPECT_EQ(parse_sdp(parse(R"({"sdp":"v=0","session_id":"s","x":1})")).value(), (Sdp{"s", "v=0"}));
  EXPECT_EQ(parse_sdp(parse(R"(["s","v=0"])")).value(), (Sdp{"s", "v=0"}));
  EXPECT_FALSE(parse_sdp(parse(R"({"session_id":"s"})")).has_value());
  EXPECT_FALSE(parse_sdp(parse(R"({"session_id":"s","sdp":1})")).has_value());

  EXPECT_EQ(parse_ice_candidate(parse(R"({"session_id":"s","candidate":"c","sdp_mid":null,"sdp_mline_index":0})")).value(),
            (IceCandidate{"s", "c", {}, 0}));
  EXPECT_EQ(parse_ice_candidate(parse(R"(["s","c","0",4294967295])")).value(), (IceCandidate{"s", "c", "0", 4294967295u}));
  EXPECT_FALSE(parse_ice_candidate(parse(R"({"session_id":"s","candidate":"c","sdp_mline_index":4294967296})")).has_value());
  EXPECT_FALSE(parse_ice_candidate(parse(R"({"session_id":"s"})")).has_value());
}

TEST(Builders, RegisterCarriesCapabilitiesEvenWhenEmptyAndSortsItsKeys) {
  Register r;
  r.role = "host";
  r.public_key = "PK";
  r.signature = "SIG";
  r.name = "equipo";
  r.platform = "windows";
  r.app_version = "0.2.0";
  auto e = register_envelope(r);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->t, "register");
  EXPECT_EQ(e->v, 1);
  EXPECT_EQ(e->id.size(), 12u);
  EXPECT_EQ(wire_keys(*e), (std::vector<std::string>{"app_version", "capabilities", "name", "platform",
                                                      "protocol_version", "public_key", "role", "signature"}));
  EXPECT_EQ(e->d["capabilities"], Value::array());

  r.device_id = "123456789";
  r.capabilities = {"core.v1", "term.v1"};
  auto with_id = register_envelope(r);
  EXPECT_EQ(wire_keys(*with_id)[2], "device_id");
  EXPECT_EQ(with_id->d["capabilities"], parse(R"(["core.v1","term.v1"])"));
}

TEST(Builders, ConnectResponseLeavesAbsentFieldsOut) {
  auto refusal = connect_response_envelope({"s-1", false, "PEER_BUSY", {}, {}, {}});
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->t, "connect_response");
  EXPECT_EQ(refusal->d, parse(R"({"accepted":false,"reason":"PEER_BUSY","session_id":"s-1"})"));

  auto lockout = connect_response_envelope({"s-2", false, "LOCKED_OUT", {}, {}, 300000});
  EXPECT_EQ(lockout->d["retry_after_ms"], 300000);

  auto acceptance = connect_response_envelope({"s-3", true, {}, "PK", {}, {}});
  EXPECT_EQ(wire_keys(*acceptance), (std::vector<std::string>{"accepted", "host_public_key", "session_id"}));
  auto with_caps = connect_response_envelope({"s-3", true, {}, "PK", {"core.v1"}, {}});
  EXPECT_EQ(wire_keys(*with_caps), (std::vector<std::string>{"accepted", "capabilities", "host_public_key", "session_id"}));
}

TEST(Builders, OfferAndCandidate) {
  Envelope offer = offer_envelope({"s", "v=0"});
  EXPECT_EQ(offer.t, "offer");
  EXPECT_EQ(wire_keys(offer), (std::vector<std::string>{"sdp", "session_id"}));
  EXPECT_FALSE(offer.to.has_value());

  EXPECT_EQ(ice_candidate_envelope({"s", "c", {}, {}}).d, parse(R"({"candidate":"c","session_id":"s"})"));
  const IceCandidate full{"s", "c", "0", 1};
  Envelope candidate = ice_candidate_envelope(full);
  EXPECT_EQ(candidate.t, "ice_candidate");
  EXPECT_EQ(parse_ice_candidate(candidate.d).value(), full);
}

TEST(InsertCapabilities, ReplacesAnEarlierValue) {
  Value d = Value::object({{"capabilities", "x"}});
  const std::vector<std::string> caps{"b", "a"};
  insert_capabilities(d, caps);
  EXPECT_EQ(d["capabilities"], parse(R"(["b","a"])"));
  insert_capabilities(d, {});
  EXPECT_EQ(d["capabilities"], Value::array());
}

}  // namespace
}  // namespace quelto::signaling
