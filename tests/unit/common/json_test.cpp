#include "common/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quelto::json {
namespace {

std::string nested(int levels, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += "0";
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonParse, StrictText) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {" {\"a\":1}\n\t", true},
      {"{\"a\":1} x", false},
      {"", false},
      {"{\"a\":1,}", false},
      {"[1,2]", true},
      {"\"text\"", true},
      {"{'a':1}", false},
      {"01", false},
      {"NaN", false},
      {"1e400", false},  // out of a double's range
      {"\xEF\xBB\xBF{\"a\":1}", false},  // a byte-order mark is a leading byte like any other
      {"\xEF\xBB\xBF", false},
      {"[\"\xEF\xBB\xBF\"]", true},      // inside a string it is text
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonParse, KeepsRepeatedKeysAndNumberKinds) {
  auto n = parse(R"({"a":1,"a":-2,"b":1.0,"c":18446744073709551615,"d":18446744073709551616})");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->keys().size(), 5u);
  EXPECT_EQ(n->items()[0].kind(), Node::Kind::uint64);
  EXPECT_EQ(n->items()[1].kind(), Node::Kind::int64);
  EXPECT_EQ(n->items()[2].kind(), Node::Kind::float64);
  EXPECT_EQ(n->items()[3].kind(), Node::Kind::uint64);
  EXPECT_EQ(n->items()[4].kind(), Node::Kind::float64);  // beyond 64 bits
  EXPECT_EQ(n->find("a")->int_value(), -2);              // the last one
}

TEST(JsonParse, ClampsOverflowingNumbersWhenAsked) {
  ParseOptions opts;
  opts.clamp_float_overflow = true;
  auto n = parse(R"({"x":1e400,"y":-2E999,"z":[1e400]})", opts);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->find("x")->float_value(), std::numeric_limits<double>::max());
  EXPECT_EQ(n->find("y")->float_value(), -std::numeric_limits<double>::max());
  EXPECT_EQ(n->find("z")->items()[0].float_value(), std::numeric_limits<double>::max());
}

TEST(JsonParse, ClampsEveryOverflowingNumberInOnePass) {
  ParseOptions opts;
  opts.clamp_float_overflow = true;
  std::string many = "[";
  for (int i = 0; i < 300; ++i) many += i % 2 ? "-1e400," : "9" + std::string(400, '0') + ",";
  many += "\"1e400\",1e-400,2.5]";
  auto n = parse(many, opts);
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(n->size(), 303u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(n->items()[i].float_value(), (i % 2 ? -1 : 1) * std::numeric_limits<double>::max()) << i;
  }
  EXPECT_EQ(n->items()[300].string(), "1e400");  // text stays text
  EXPECT_EQ(n->items()[301].float_value(), 0.0);  // below the range is no overflow
  EXPECT_EQ(n->items()[302].float_value(), 2.5);
  // Clamping never makes broken text readable.
  for (const char* broken : {"[1e400", "[1e400 1]", "[01e400]", "[1e400,]", "[-1e400x]"}) {
    EXPECT_FALSE(parse(broken, opts)) << broken;
  }
}

TEST(JsonParse, BudgetRefusesBeforeTheTreeGrows) {
  ParseOptions opts;
  opts.max_bytes = 9;
  EXPECT_TRUE(parse("[1,2,3,4]", opts));
  const auto too_long = parse("[1,2,3,45]", opts);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().to_string().find("10 bytes"), std::string::npos) << too_long.error().to_string();

  opts = ParseOptions{};
  opts.max_nodes = 6;  // every value counts, containers and members alike
  EXPECT_TRUE(parse(R"({"a":[1,2],"b":{"c":null}})", opts));
  EXPECT_FALSE(parse(R"({"a":[1,2],"b":{"c":null,"d":0}})", opts));
  EXPECT_FALSE(parse(R"([[[[[[[]]]]]]])", opts));

  // The default budget: a text of small values stops at the node limit, far short of
  // its end, while a long string costs one node.
  std::string zeros = "[";
  for (std::size_t i = 0; i < kDefaultMaxNodes; ++i) zeros += "0,";
  zeros.back() = ']';
  EXPECT_FALSE(parse(zeros));
  zeros.erase(zeros.size() - 3);
  zeros += "]";
  EXPECT_TRUE(parse(zeros));
  EXPECT_TRUE(parse("\"" + std::string(kDefaultMaxNodes * 4, 'x') + "\""));
}

TEST(JsonParse, ErrorTextsQuoteOnlyAShortPieceOfTheText) {
  const std::string huge(1'000'000, 'A');
  for (const std::string& text : {"\"" + huge + "\x01\"", "[" + huge + "]", "{\"" + huge}) {
    auto n = parse(text);
    ASSERT_FALSE(n);
    EXPECT_LT(n.error().to_string().size(), 300u);
  }
  auto s = parse("\"" + huge + "\"");
  ASSERT_TRUE(s);
  EXPECT_LT(invalid_type(*s, "u16", "v").to_string().size(), 300u);
}

TEST(JsonValue, LastRepeatedKeyWinsAndDepthIsLimited) {
  auto v = parse_value(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  // The value itself counts as the first level.
  EXPECT_TRUE(parse_value(nested(128, "[", "]"), 128));
  EXPECT_FALSE(parse_value(nested(129, "[", "]"), 128));
  EXPECT_FALSE(parse_value(nested(64, "{\"k\":", "}") , 63));
  // Deep text never exhausts the stack.
  EXPECT_FALSE(parse(nested(100000, "[", "]")));
}

TEST(JsonWrite, CompactSortedAndEscaped) {
  Value v = {{"b", 1}, {"a", Value::array({true, nullptr})}, {"B", "x"}, {"ab", 1.5}};
  EXPECT_EQ(*write(v), R"({"B":"x","a":[true,null],"ab":1.5,"b":1})");
  EXPECT_EQ(quote("t\t\"\\\x1f/ñ"), "\"t\\t\\\"\\\\\\u001f/ñ\"");
  EXPECT_FALSE(write(Value(std::string("\xff"))));  // not UTF-8
  EXPECT_EQ(*write(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonIntegers, ExactRanges) {
  struct Case {
    const char* text;
    bool u16_ok;
    bool i64_ok;
  };
  const Case cases[] = {
      {"0", true, true},          {"65535", true, true},     {"65536", false, true},
      {"-1", false, true},        {"1.0", false, false},     {"1e0", false, false},
      {"\"1\"", false, false},    {"null", false, false},    {"9223372036854775807", false, true},
      {"9223372036854775808", false, false}, {"-9223372036854775808", false, true},
  };
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(read_int<std::uint16_t>(*n, "v").has_value(), c.u16_ok) << c.text;
    EXPECT_EQ(read_int<std::int64_t>(*n, "ts").has_value(), c.i64_ok) << c.text;
  }
}

constexpr std::array<std::string_view, 3> kFields = {"session_id", "sdp", "extra"};

TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;  // part of the error text
  };
  const Case cases[] = {
      {R"({"sdp":"v=0","session_id":"s","other":{"deep":[1]}})", true, ""},
      {R"(["s","v=0"])", true, ""},
      {R"(["s","v=0",null])", true, ""},
      {R"(["s","v=0",1,2])", false, "invalid length 4"},
      {R"({"session_id":"s","session_id":"t","sdp":"x"})", false, "duplicate field `session_id`"},
      {R"({"other":1,"other":2,"session_id":"s","sdp":"x"})", true, ""},  // unknown repeats are fine
      {R"({"session_id":"s"})", false, "missing field `sdp`"},
      {R"(["s"])", false, "invalid length 1"},
      {R"({"session_id":5,"sdp":"x"})", false, "invalid type: integer `5`"},
      {R"("s")", false, "invalid type"},
  };
  for (const auto& c : cases) {
    auto node = parse(c.text);
    ASSERT_TRUE(node) << c.text;
    auto result = [&]() -> Result<std::string> {
      auto rec = Record::read(*node, kFields);
      if (!rec) return fail(rec.error());
      auto id = rec->string(0);
      if (!id) return id;
      auto sdp = rec->string(1);
      if (!sdp) return sdp;
      auto extra = rec->opt_integer<int>(2);
      if (!extra) return fail(extra.error());
      return *id + "|" + *sdp;
    }();
    EXPECT_EQ(result.has_value(), c.ok) << c.text;
    if (!c.ok && result.has_value() == false) {
      EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << c.text << " -> " << result.error().to_string();
    }
  }
}

TEST(JsonRecord, NullVersusAbsent) {
  static constexpr std::array<std::string_view, 2> names = {"re", "to"};
  auto node = parse(R"({"re":null})");
  auto rec = Record::read(*node, names);
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->get(0), nullptr);
  EXPECT_TRUE(rec->get(0)->is_null());
  EXPECT_EQ(rec->get(1), nullptr);
  EXPECT_TRUE(rec->absent_or_null(0));
  EXPECT_TRUE(rec->absent_or_null(1));
  EXPECT_FALSE(rec->opt_string(0)->has_value());
}

}  // namespace
}  // namespace quelto::json
