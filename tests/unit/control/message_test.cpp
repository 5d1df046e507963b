#include "agent/session/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace quelto::agent::session {
namespace {

using input::SpecialAction;

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string written(const json::Value& v) { return *json::write(v); }

TEST(Envelope, LatencyPongIsWrittenCompactWithSortedKeys) {
  const ManualWallClock clock(1'700'000'000'123);
  const std::string text = written(build_latency_pong(5, 7, clock));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"d":\{"t_host":7,"t_viewer":5\},"id":"m_[a-z0-9]{10}","t":"latency.pong","ts":1700000000123,"v":1\})")))
      << text;
}

TEST(Envelope, PayloadIsCopiedSortedAtEveryLevelWithNonFiniteNumbersAsNull) {
  const ManualWallClock clock(1);
  json::Value payload = json::Value::object();
  payload["z"] = json::Value::array({json::Value{{"b", 1}, {"a", std::numeric_limits<double>::infinity()}}, 2});
  payload["a"] = std::nan("");
  payload["m"] = 0.5;
  const json::Value message = build_envelope("x", payload, clock);
  EXPECT_EQ(written(message["d"]), R"({"a":null,"m":0.5,"z":[{"a":null,"b":1},2]})");
  EXPECT_EQ(written(build_envelope("x", nullptr, clock)["d"]), "null");
  EXPECT_EQ(written(build_envelope("x", json::Value::object(), clock)["d"]), "{}");
}

TEST(Envelope, ClockBefore1970GivesZeroAndTypesAreEscaped) {
  const ManualWallClock clock(-5000);
  const json::Value message = build_envelope("a\"b\n", nullptr, clock);
  EXPECT_EQ(message["ts"], 0u);
  EXPECT_NE(written(message).find(R"("t":"a\"b\n")"), std::string::npos);
}

TEST(Envelope, EveryMessageHasItsOwnId) {
  const ManualWallClock clock;
  const json::Value a = build_envelope("t", nullptr, clock);
  const json::Value b = build_envelope("t", nullptr, clock);
  EXPECT_EQ(a["ts"], b["ts"]);
  EXPECT_NE(a["id"], b["id"]);
}

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct ParseCase {
  std::string text;
  std::optional<ControlMessage> expected;
};

control::Ignored ignored(std::string type) { return control::Ignored{std::move(type)}; }

TEST(ControlParser, Catalogue) {
  using namespace control;
  const ParseCase cases[] = {
      // Envelope: object and array forms, unknown members, white space.
      {R"({"t":"session.end"})", SessionEnd{}},
      {R"( {"v":1,"id":"x","ts":"?","x":[1,{}],"t":"session.end","d":7} )", SessionEnd{}},
      {R"(["session.end"])", SessionEnd{}},
      {R"(["latency.ping",{"t_viewer":3}])", LatencyPing{3}},
      // Envelope failures give nothing.
      {R"([])", std::nullopt},
      {R"(["session.end",null,1])", std::nullopt},
      {R"({"t":"session.end","t":"session.end"})", std::nullopt},
      {R"({"t":"session.end","d":1,"d":2})", std::nullopt},
      {R"({"d":{}})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"("session.end")", std::nullopt},
      {R"({"t":"session.end"}x)", std::nullopt},
      {R"({"t":"session.end",)", std::nullopt},
      {"", std::nullopt},
      // Nesting: the message is level 1, so 127 more levels read and 128 do not.
      {R"({"t":"annot.begin","d":)" + nested_arrays(127) + "}", Annotation{"empezó a anotar"}},
      {R"({"t":"annot.begin","d":)" + nested_arrays(128) + "}", std::nullopt},
      // Types match exactly; unknown ones carry their text.
      {R"({"t":"Latency.ping","d":{}})", ignored("Latency.ping")},
      {R"({"t":"latency.ping ","d":{}})", ignored("latency.ping ")},
      {R"({"t":"annot.stroke","d":{}})", ignored("annot.stroke")},
      {R"({"t":"annot.clear"})", ignored("annot.clear")},
      {R"({"t":"annot.end"})", Annotation{"dejó de anotar"}},
      // term.open: defaults, array form, ranges, null for a defaulted field.
      {R"({"t":"term.open","d":{"term_id":"a"}})", TermOpen{"a", "", 80, 24, false}},
      {R"({"t":"term.open","d":["a"]})", TermOpen{"a", "", 80, 24, false}},
      {R"({"t":"term.open","d":["a","cmd",120,40,true]})", TermOpen{"a", "cmd", 120, 40, true}},
      {R"({"t":"term.open","d":["a","cmd",120,40,true,1]})", ignored("term.open")},
      {R"({"t":"term.open","d":{"term_id":"a","cols":65535}})", TermOpen{"a", "", 65535, 24, false}},
      {R"({"t":"term.open","d":{"term_id":"a","cols":70000}})", ignored("term.open")},
      {R"({"t":"term.open","d":{"term_id":"a","cols":-1}})", ignored("term.open")},
      {R"({"t":"term.open","d":{"term_id":"a","cols":80.0}})", ignored("term.open")},
      {R"({"t":"term.open","d":{"term_id":"a","cols":8e1}})", ignored("term.open")},
      {R"({"t":"term.open","d":{"term_id":"a","shell":null}})", ignored("term.open")},
      {R"({"t":"term.open","d":{"term_id":"a","elevated":"yes"}})", ignored("term.open")},
      {R"({"t":"term.open","d":{}})", ignored("term.open")},
      {R"({"t":"term.open","d":{"term_id":"a","term_id":"b"}})", TermOpen{"b", "", 80, 24, false}},
      {R"({"t":"term.input","d":{"term_id":"a","data":"aGk="}})", TermInput{"a", "aGk="}},
      {R"({"t":"term.input","d":{"term_id":"a"}})", ignored("term.input")},
      {R"({"t":"term.resize","d":["a",100,30]})", TermResize{"a", 100, 30}},
      {R"({"t":"term.resize","d":{"term_id":"a","cols":100}})", ignored("term.resize")},
      {R"({"t":"term.close","d":{"term_id":"a","term_id":"b"}})", TermClose{"b"}},
      // latency
      {R"({"t":"latency.ping","d":{}})", LatencyPing{0}},
      {R"({"t":"latency.ping"})", ignored("latency.ping")},
      {R"({"t":"latency.ping","d":{"t_viewer":null}})", ignored("latency.ping")},
      {R"({"t":"latency.ping","d":{"t_viewer":-9223372036854775808}})", LatencyPing{std::numeric_limits<std::int64_t>::min()}},
      {R"({"t":"latency.ping","d":{"t_viewer":9223372036854775808}})", ignored("latency.ping")},
      {R"({"t":"latency.pong","d":{"t_viewer":1,"t_host":2}})", LatencyPong{1, 2}},
      {R"({"t":"latency.pong","d":{"t_viewer":1}})", ignored("latency.pong")},
      {R"({"t":"latency.pong","d":{"t_viewer":1.5,"t_host":2}})", ignored("latency.pong")},
      // quality.set: every field optional, a present null is empty.
      {R"({"t":"quality.set","d":{}})", QualitySet{}},
      {R"({"t":"quality.set","d":[]})", QualitySet{}},
      {R"({"t":"quality.set"})", ignored("quality.set")},
      {R"({"t":"quality.set","d":null})", ignored("quality.set")},
      {R"({"t":"quality.set","d":{"fps":null}})", QualitySet{}},
      {R"({"t":"quality.set","d":{"fps":4294967295,"bitrate_kbps":900}})", QualitySet{900, 4294967295u, {}, {}, {}}},
      {R"({"t":"quality.set","d":{"fps":4294967296}})", ignored("quality.set")},
      {R"({"t":"quality.set","d":[1,2,true,"m","p"]})", QualitySet{1, 2, true, "m", "p"}},
      // display.select
      {R"({"t":"display.select","d":{"mode":"single","monitor":"sintetico_1"}})", DisplaySelect{"single", "sintetico_1", {}}},
      {R"({"t":"display.select","d":{"monitor":"x"}})", ignored("display.select")},
      {R"({"t":"display.select","d":["a","b",true,4]})", ignored("display.select")},
      // input.special: a name or a one-member object with a null value.
      {R"({"t":"input.special","d":{"action":"restart"}})", InputSpecial{SpecialAction::restart}},
      {R"({"t":"input.special","d":{"action":{"ctrl_alt_del":null},"x":1}})", InputSpecial{SpecialAction::ctrl_alt_del}},
      {R"({"t":"input.special","d":{"action":"Restart"}})", ignored("input.special")},
      {R"({"t":"input.special","d":{"action":{"logoff":1}}})", ignored("input.special")},
      {R"({"t":"input.special","d":{}})", ignored("input.special")},
      {R"({"t":"input.special","d":["restart"]})", ignored("input.special")},
      // input.state never fails: anything but a boolean reads as false.
      {R"({"t":"input.state","d":{"local_input_blocked":true}})", InputState{true}},
      {R"({"t":"input.state"})", InputState{false}},
      {R"({"t":"input.state","d":{"local_input_blocked":"true"}})", InputState{false}},
      {R"({"t":"input.state","d":{"local_input_blocked":1}})", InputState{false}},
      // clipboard
      {R"({"t":"clipboard.policy","d":{}})", ClipboardPolicy{ClipboardDirection::Manual, {}}},
      {R"({"t":"clipboard.policy","d":[]})", ClipboardPolicy{ClipboardDirection::Manual, {}}},
      {R"({"t":"clipboard.policy","d":{"direction":"BOTH"}})", ignored("clipboard.policy")},
      {R"({"t":"clipboard.policy","d":{"direction":null}})", ignored("clipboard.policy")},
      {R"({"t":"clipboard.policy","d":{"direction":{"both":null}}})", ClipboardPolicy{ClipboardDirection::Both, {}}},
      {R"({"t":"clipboard.policy","d":{"direction":{"both":null,"manual":null}}})", ignored("clipboard.policy")},
      {R"({"t":"clipboard.policy","d":["to_remote",18446744073709551615]})",
       ClipboardPolicy{ClipboardDirection::ToRemote, std::numeric_limits<std::uint64_t>::max()}},
      {R"({"t":"clipboard.policy","d":{"direction":"from_remote","max_bytes":-1}})", ignored("clipboard.policy")},
      {R"({"t":"clipboard.push","d":{"text":"hola"}})", ClipboardPush{"hola"}},
      {R"({"t":"clipboard.push","d":{}})", ignored("clipboard.push")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_control_message(bytes(c.text)), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quelto::agent::session
