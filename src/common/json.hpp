#pragma once
// Strict JSON reading. Incoming text is first parsed into a `Node` tree that keeps every
// member in its written order (repeated keys included) and every number's exact kind;
// readers then apply the rules their messages need:
//  - records (`Record`) match fields by exact name, refuse a repeated field, ignore
//    unknown members, and also accept the array form (fields in declaration order);
//  - generic values (`to_value`) keep the last of repeated keys and limit nesting;
//  - integers are read only from numbers without fraction or exponent, within the width.
// Writing is compact, with object keys in ascending byte order (nlohmann's sorted map).

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quelto::json {

using Value = nlohmann::json;

class Node {
 public:
  enum class Kind : std::uint8_t { null, boolean, int64, uint64, float64, string, array, object };

  Node() = default;
  static Node make_null() { return Node(); }
  static Node make_bool(bool b);
  static Node make_int(std::int64_t v);
  static Node make_uint(std::uint64_t v);
  static Node make_float(double v);
  static Node make_string(std::string s);
  static Node make_array();
  static Node make_object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_integer() const { return kind_ == Kind::int64 || kind_ == Kind::uint64; }
  bool is_number() const { return is_integer() || kind_ == Kind::float64; }

  bool boolean() const { return bool_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  // Any number as a double (integers converted).
  double number_as_double() const;
  const std::string& string() const { return string_; }

  // Array elements, or object member values (paired with keys()).
  const std::vector<Node>& items() const { return items_; }
  std::vector<Node>& items() { return items_; }
  const std::vector<std::string>& keys() const { return keys_; }
  std::size_t size() const { return items_.size(); }

  // The last member of that name, or nullptr.
  const Node* find(std::string_view key) const;

  // Levels of arrays and objects, this one included (0 for a scalar).
  int depth() const { return depth_; }

  void push_item(Node n);
  void push_member(std::string key, Node n);

  // A short description used in type errors: "string \"x\"", "integer `5`", "map" ...
  std::string describe() const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  int depth_ = 0;
  std::string string_;
  std::vector<std::string> keys_;
  std::vector<Node> items_;
};

// The reading budget by default: the largest message any channel of a session delivers,
// and enough values for every message and file the agent reads. A tree node costs about
// a hundred bytes however few bytes of text made it, so the count of values, not the
// length of the text, is what bounds the memory of a reading.
inline constexpr std::size_t kDefaultMaxBytes = std::size_t{16} << 20;
inline constexpr std::size_t kDefaultMaxNodes = std::size_t{1} << 16;

struct ParseOptions {
  // Hard bound on nesting, so no text can exhaust the stack; readers apply their own
  // lower limits with Node::depth().
  int max_depth = 4096;
  // A longer text is refused before a byte of it is read.
  std::size_t max_bytes = kDefaultMaxBytes;
  // Values (scalars, arrays and objects, each member's value counting once): the reading
  // stops at the first one beyond this.
  std::size_t max_nodes = kDefaultMaxNodes;
  // Numbers beyond the range of a double read as the largest finite double of their
  // sign instead of failing the whole text (all of them, in one pass over the text).
  bool clamp_float_overflow = false;
};

// Files of the data directory that the agent writes itself and that grow with every
// viewer it has met (lockout.json, trust.json): their size, not their count of values,
// is what is bounded, so that no number of viewers makes the agent forget them all.
inline constexpr ParseOptions kViewerStoreFile{.max_bytes = std::size_t{64} << 20,
                                              .max_nodes = std::numeric_limits<std::size_t>::max()};

// Strict RFC 8259 text: one value, optional white space around it, nothing else (no
// byte-order mark either), within the budget of `options`.
Result<Node> parse(std::string_view text, ParseOptions options = {});

// The generic value of a node: the last of repeated keys wins; more than `max_depth`
// levels of nesting (the node itself counting as the first) is an error.
Result<Value> to_value(const Node& node, int max_depth = 128);
Result<Value> parse_value(std::string_view text, int max_depth = 128);
Result<Value> parse_value(std::string_view text, const ParseOptions& options, int max_depth = 128);

// A node built from a generic value (for reading records out of an already parsed value).
Node from_value(const Value& value);

// Compact text, keys in ascending byte order. Fails only on text that is not UTF-8.
Result<std::string> write(const Value& value);
// A JSON string literal for `text`, escaped as the writer escapes it.
std::string quote(std::string_view text);

// ---- typed reads of single nodes; `what` names the field in error texts ----

Result<std::string> read_string(const Node& n, std::string_view what);
Result<bool> read_bool(const Node& n, std::string_view what);
Result<double> read_f64(const Node& n, std::string_view what);

Error invalid_type(const Node& n, std::string_view expected, std::string_view what);
Error invalid_integer(const Node& n, std::string_view expected, std::string_view what);

template <std::integral T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <std::integral T>
Result<T> read_int(const Node& n, std::string_view what) {
  constexpr auto name = integer_name<T>();
  if (n.kind() == Node::Kind::uint64) {
    if (n.uint_value() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_integer(n, name, what));
    return static_cast<T>(n.uint_value());
  }
  if (n.kind() == Node::Kind::int64) {
    const std::int64_t v = n.int_value();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return fail(invalid_integer(n, name, what));
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_integer(n, name, what));
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_integer(n, name, what));
    }
    return static_cast<T>(v);
  }
  return fail(invalid_type(n, name, what));
}

// ---- records ----

// The fields of a record, read from a JSON object (members by exact name, any order,
// unknown names ignored, a repeated field refused) or from a JSON array (elements in
// declaration order; surplus elements refused, missing trailing ones absent).
class Record {
 public:
  static Result<Record> read(const Node& node, std::span<const std::string_view> names);

  // The field's node, or nullptr when it is absent.
  const Node* get(std::size_t i) const { return slots_[i]; }
  // Absent or JSON null.
  bool absent_or_null(std::size_t i) const { return slots_[i] == nullptr || slots_[i]->is_null(); }
  bool from_array() const { return from_array_; }
  std::size_t array_size() const { return array_size_; }
  std::string_view name(std::size_t i) const { return names_[i]; }

  Error missing(std::size_t i) const;

  Result<const Node*> required(std::size_t i) const;
  Result<std::string> string(std::size_t i) const;
  Result<std::optional<std::string>> opt_string(std::size_t i) const;
  Result<bool> boolean(std::size_t i) const;
  Result<std::optional<bool>> opt_boolean(std::size_t i) const;
  template <std::integral T>
  Result<T> integer(std::size_t i) const {
    auto n = required(i);
    if (!n) return fail(n.error());
    return read_int<T>(**n, names_[i]);
  }
  template <std::integral T>
  Result<std::optional<T>> opt_integer(std::size_t i) const {
    if (absent_or_null(i)) return std::optional<T>{};
    auto v = read_int<T>(*slots_[i], names_[i]);
    if (!v) return fail(v.error());
    return std::optional<T>(*v);
  }
  // The field as a generic value (last repeated key wins), within `max_depth` levels.
  Result<Value> value(std::size_t i, int max_depth = 128) const;

 private:
  std::span<const std::string_view> names_;
  std::vector<const Node*> slots_;
  bool from_array_ = false;
  std::size_t array_size_ = 0;
};

}  // namespace quelto::json
