#include "signaling/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "signaling/messages.hpp"
#include "signaling/util.hpp"

namespace quelto::signaling {
namespace {

using json::Value;

Envelope fixed(std::string type, Value d) {
  Envelope e;
  e.t = std::move(type);
  e.id = "m_abcdefghij";
  e.ts = 1700000000123;
  e.d = std::move(d);
  return e;
}

std::string text_of(const Envelope& e) {
  auto text = envelope_text(e);
  EXPECT_TRUE(text.has_value()) << text.error().to_string();
  return text.value_or("");
}

TEST(EnvelopeWriter, OfferAddressedWithToMatchesTheProtocolExample) {
  Envelope e = offer_envelope(Sdp{"s-1", "v=0\r\n"}).with_to("123456789");
  e.id = "m_abcdefghij";
  e.ts = 1700000000123;
  EXPECT_EQ(text_of(e),
            R"({"v":1,"t":"offer","id":"m_abcdefghij","ts":1700000000123,"to":"123456789",)"
            R"("d":{"sdp":"v=0\r\n","session_id":"s-1"}})");
}

TEST(EnvelopeWriter, KeepsItsOwnOrderAndLeavesAbsentOptionalsOut) {
  EXPECT_EQ(text_of(fixed("ping", Value::object())),
            R"({"v":1,"t":"ping","id":"m_abcdefghij","ts":1700000000123,"d":{}})");

  Envelope e = fixed("x", nullptr);
  e.from = "987654321";
  e = std::move(e).with_to("").with_re("m_0000000000");  // applied out of order
  EXPECT_EQ(text_of(e), R"({"v":1,"t":"x","id":"m_abcdefghij","ts":1700000000123,"re":"m_0000000000",)"
                        R"("to":"","from":"987654321","d":null})");

  Envelope ranges = fixed("x", 1);
  ranges.v = 65535;
  ranges.ts = -5;
  EXPECT_EQ(text_of(ranges), R"({"v":65535,"t":"x","id":"m_abcdefghij","ts":-5,"d":1})");
  ranges.ts = 0;
  EXPECT_EQ(text_of(ranges), R"({"v":65535,"t":"x","id":"m_abcdefghij","ts":0,"d":1})");
}

TEST(EnvelopeWriter, SortsPayloadKeysByBytesAtEveryLevelAndKeepsArrayOrder) {
  Value d = Value::object();
  d["b"] = 1;
  d["a"] = Value::object({{"ab", 1}, {"a", 2}, {"B", 3}});
  d["list"] = Value::array({3, 1, 2});
  EXPECT_EQ(text_of(fixed("x", d)),
            R"({"v":1,"t":"x","id":"m_abcdefghij","ts":1700000000123,"d":{"a":{"B":3,"a":2,"ab":1},"b":1,"list":[3,1,2]}})");
}

TEST(EnvelopeWriter, EscapesStringsAsTheProtocolSays) {
  const std::string nasty = "\t\"\\\x1f/\xc3\xb1\x7f";  // tab, quote, backslash, U+001F, solidus, ñ, DEL
  Envelope e = fixed(nasty, nasty);
  EXPECT_EQ(text_of(e), "{\"v\":1,\"t\":\"\\t\\\"\\\\\\u001f/\xc3\xb1\x7f\",\"id\":\"m_abcdefghij\","
                        "\"ts\":1700000000123,\"d\":\"\\t\\\"\\\\\\u001f/\xc3\xb1\x7f\"}");
}

TEST(EnvelopeWriter, NonFiniteNumbersBecomeNullAndBadUtf8Fails) {
  EXPECT_EQ(text_of(fixed("x", std::numeric_limits<double>::infinity())),
            R"({"v":1,"t":"x","id":"m_abcdefghij","ts":1700000000123,"d":null})");
  EXPECT_FALSE(envelope_text(fixed("\xff", nullptr)).has_value());
  EXPECT_FALSE(envelope_text(fixed("x", "\xc3")).has_value());
}

TEST(EnvelopeWriter, WrittenTextReadsBack) {
  Envelope e = fixed("connect_response", Value::object({{"accepted", true}, {"n", -7}, {"f", 1.5}}));
  e.re = "m_1234567890";
  auto back = parse_envelope(text_of(e));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::vector<ReadCase> read_cases() {
  const std::string head = R"({"v":1,"t":"ping","id":"m_1","ts":0,)";
  return {
      {"plain", head + R"("d":{}})", true},
      {"white space around", " \t\r\n" + head + R"("d":{}} )" + "\n", true},
      {"text after the value", head + R"("d":{}}x)", false},
      {"second value", head + R"("d":{}}{})", false},
      {"empty text", "", false},
      {"top-level string", R"("ping")", false},
      {"top-level number", "1", false},
      {"optionals null", head + R"("re":null,"to":null,"from":null,"d":{}})", true},
      {"re a number", head + R"("re":5,"d":{}})", false},
      {"to an object", head + R"("to":{},"d":{}})", false},
      {"repeated t", R"({"v":1,"t":"a","t":"b","id":"m","ts":0,"d":{}})", false},
      {"repeated d", head + R"("d":{},"d":{}})", false},
      {"repeated unknown key", head + R"("x":1,"x":2,"d":{}})", true},
      {"T is not t", R"({"v":1,"T":"a","id":"m","ts":0,"d":{}})", false},
      {"v 2 carried", R"({"v":2,"t":"a","id":"m","ts":0,"d":{}})", true},
      {"v 65535", R"({"v":65535,"t":"a","id":"m","ts":0,"d":{}})", true},
      {"v 65536", R"({"v":65536,"t":"a","id":"m","ts":0,"d":{}})", false},
      {"v -1", R"({"v":-1,"t":"a","id":"m","ts":0,"d":{}})", false},
      {"v 1.0", R"({"v":1.0,"t":"a","id":"m","ts":0,"d":{}})", false},
      {"v 1e0", R"({"v":1e0,"t":"a","id":"m","ts":0,"d":{}})", false},
      {"v text", R"({"v":"1","t":"a","id":"m","ts":0,"d":{}})", false},
      {"v null", R"({"v":null,"t":"a","id":"m","ts":0,"d":{}})", false},
      {"t null", R"({"v":1,"t":null,"id":"m","ts":0,"d":{}})", false},
      {"t empty", R"({"v":1,"t":"","id":"","ts":0,"d":{}})", true},
      {"id a number", R"({"v":1,"t":"a","id":7,"ts":0,"d":{}})", false},
      {"ts negative", R"({"v":1,"t":"a","id":"m","ts":-1,"d":{}})", true},
      {"ts min", R"({"v":1,"t":"a","id":"m","ts":-9223372036854775808,"d":{}})", true},
      {"ts above i64", R"({"v":1,"t":"a","id":"m","ts":9223372036854775808,"d":{}})", false},
      {"ts 1.5e12", R"({"v":1,"t":"a","id":"m","ts":1.5e12,"d":{}})", false},
      {"d null", head + R"("d":null})", true},
      {"d missing", R"({"v":1,"t":"a","id":"m","ts":0})", false},
      {"v missing", R"({"t":"a","id":"m","ts":0,"d":{}})", false},
      {"array of eight", R"([1,"ping","m_abcdefghij",0,null,null,null,{}])", true},
      {"array with texts", R"([1,"ping","m",0,"r","t","f",{}])", true},
      {"array of seven", R"([1,"ping","m_abcdefghij",0,null,null,null])", false},
      {"array of nine", R"([1,"ping","m_abcdefghij",0,null,null,null,{},1])", false},
      {"array bad re", R"([1,"ping","m",0,5,null,null,{}])", false},
      {"unknown key 200 deep", head + R"("x":)" + nested(200) + R"(,"d":{}})", true},
      {"d 126 deep", head + R"("d":)" + nested(126) + "}", true},
      {"d 127 deep", head + R"("d":)" + nested(127) + "}", false},
      {"not json", "{v:1}", false},
  };
}

TEST(EnvelopeReader, FollowsTheProtocolRules) {
  for (const auto& c : read_cases()) {
    auto e = parse_envelope(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.name << (e ? "" : ": " + e.error().to_string());
  }
}

TEST(EnvelopeReader, ReadsFieldsAndKeepsTheLastRepeatedKeyInsideThePayload) {
  auto e = parse_envelope(R"({"d":{"k":1,"k":2,"n":{"z":0,"z":[1]}},"from":"987654321","ts":-1,"id":"m_x","t":"answer","v":2,"re":null})");
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_EQ(e->v, 2);
  EXPECT_EQ(e->t, "answer");
  EXPECT_EQ(e->id, "m_x");
  EXPECT_EQ(e->ts, -1);
  EXPECT_FALSE(e->re.has_value());
  EXPECT_FALSE(e->to.has_value());
  EXPECT_EQ(e->from, "987654321");
  EXPECT_EQ(e->d, Value::parse(R"({"k":2,"n":{"z":[1]}})"));

  auto a = parse_envelope(R"([1,"ping","m_abcdefghij",0,null,"","f",{"seq":3}])");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->to, "");
  EXPECT_EQ(a->from, "f");
  EXPECT_EQ(a->d["seq"], 3);
}

TEST(EnvelopeReader, ErrorsNameWhatWentWrong) {
  auto e = parse_envelope(R"({"v":1,"t":"a","t":"b","id":"m","ts":0,"d":{}})");
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().to_string(), ::testing::HasSubstr("`t`"));
  auto m = parse_envelope(R"({"v":1,"T":"a","id":"m","ts":0,"d":{}})");
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().to_string(), ::testing::HasSubstr("missing field `t`"));
}

TEST(RandomId, DrawsFromTheAlphabetWithPeriod32) {
  const std::string ten = random_id(10);
  EXPECT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.find_first_not_of(kIdAlphabet), std::string::npos);
  const std::string r33 = random_id(33);
  EXPECT_EQ(r33.back(), r33.front());
  const std::string r64 = random_id(64);
  EXPECT_EQ(r64.substr(32), r64.substr(0, 32));
  EXPECT_EQ(random_id(0), "");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(random_id(10));
  EXPECT_EQ(seen.size(), 50u);  // each call draws afresh
}

TEST(MessageId, IsPrefixedAndTwelveLong) {
  const std::string id = message_id();
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.substr(0, 2), "m_");
  EXPECT_EQ(id.find_first_not_of(kIdAlphabet, 2), std::string::npos);
}

TEST(UnixTime, IsWholeMillisecondsAndZeroBefore1970) {
  ManualWallClock clock(1'700'000'000'123);
  EXPECT_EQ(unix_time_ms(clock), 1'700'000'000'123);
  clock.set(-1);
  EXPECT_EQ(unix_time_ms(clock), 0);
  const auto now = unix_time_ms();
  EXPECT_GT(now, 1'600'000'000'000);
}

TEST(MakeEnvelope, FillsAFreshEnvelope) {
  const auto before = unix_time_ms();
  Envelope e = make_envelope("ping", Value::object({{"seq", 1}}));
  EXPECT_EQ(e.v, kProtocolVersion);
  EXPECT_EQ(e.t, "ping");
  EXPECT_EQ(e.id.size(), 12u);
  EXPECT_GE(e.ts, before);
  EXPECT_FALSE(e.re || e.to || e.from);
  EXPECT_NE(make_envelope("ping", nullptr).id, e.id);
}

TEST(FormatDeviceId, GroupsNineDigitsAndLeavesEverythingElse) {
  EXPECT_EQ(format_device_id("123456789"), "123 456 789");
  for (std::string_view unchanged : {"12345678", "1234567890", "123 456 789", ""})
    EXPECT_EQ(format_device_id(unchanged), unchanged);
  EXPECT_EQ(format_device_id("abcdefghi"), "abc def ghi");
  // Nine bytes whose fourth byte falls inside a two-byte character.
  EXPECT_EQ(format_device_id("ab\xc3\xb1" "defgh"), "ab\xc3\xb1" "defgh");
}

}  // namespace
}  // namespace quelto::signaling
