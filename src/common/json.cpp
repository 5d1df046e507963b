#include "common/json.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "common/text.hpp"

namespace quelto::json {

namespace {

// Error texts quote outside text; a piece of it is enough to tell what was wrong.
constexpr std::size_t kQuotedChars = 64;
constexpr std::size_t kErrorChars = 200;

}  // namespace

Node Node::make_bool(bool b) {
  Node n;
  n.kind_ = Kind::boolean;
  n.bool_ = b;
  return n;
}
Node Node::make_int(std::int64_t v) {
  if (v >= 0) return make_uint(static_cast<std::uint64_t>(v));
  Node n;
  n.kind_ = Kind::int64;
  n.int_ = v;
  return n;
}
Node Node::make_uint(std::uint64_t v) {
  Node n;
  n.kind_ = Kind::uint64;
  n.uint_ = v;
  return n;
}
Node Node::make_float(double v) {
  Node n;
  n.kind_ = Kind::float64;
  n.float_ = v;
  return n;
}
Node Node::make_string(std::string s) {
  Node n;
  n.kind_ = Kind::string;
  n.string_ = std::move(s);
  return n;
}
Node Node::make_array() {
  Node n;
  n.kind_ = Kind::array;
  n.depth_ = 1;
  return n;
}
Node Node::make_object() {
  Node n;
  n.kind_ = Kind::object;
  n.depth_ = 1;
  return n;
}

double Node::number_as_double() const {
  switch (kind_) {
    case Kind::int64: return static_cast<double>(int_);
    case Kind::uint64: return static_cast<double>(uint_);
    case Kind::float64: return float_;
    default: return 0;
  }
}

const Node* Node::find(std::string_view key) const {
  for (std::size_t i = keys_.size(); i-- > 0;) {
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

void Node::push_item(Node n) {
  depth_ = std::max(depth_, n.depth_ + 1);
  items_.push_back(std::move(n));
}

void Node::push_member(std::string key, Node n) {
  keys_.push_back(std::move(key));
  push_item(std::move(n));
}

std::string Node::describe() const {
  switch (kind_) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", bool_);
    case Kind::int64: return fmt::format("integer `{}`", int_);
    case Kind::uint64: return fmt::format("integer `{}`", uint_);
    case Kind::float64: return fmt::format("floating point `{}`", float_);
    case Kind::string: return fmt::format("string {}", quote(text::cut_to(string_, kQuotedChars)));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

namespace {

// Builds a Node tree from nlohmann's SAX events without recursion, within a budget of
// values and levels.
class TreeBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  TreeBuilder(int max_depth, std::size_t max_nodes) : max_depth_(max_depth), max_nodes_(max_nodes) {}

  bool null() { return add(Node()); }
  bool boolean(bool v) { return add(Node::make_bool(v)); }
  bool number_integer(number_integer_t v) { return add(Node::make_int(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Node::make_uint(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Node::make_float(v)); }
  bool string(string_t& v) { return add(Node::make_string(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::make_object()); }
  bool key(string_t& k) {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::make_array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    error_position = position;
    error_token = token;
    error_id = ex.id;
    error_text = ex.what();
    return false;
  }

  Node take() { return std::move(root_); }

  bool too_deep = false;
  bool too_many = false;
  std::size_t error_position = 0;
  std::string error_token;
  int error_id = 0;
  std::string error_text;

 private:
  bool count() {
    if (++nodes_ <= max_nodes_) return true;
    too_many = true;
    return false;
  }
  bool open(Node n) {
    if (!count()) return false;
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      too_deep = true;
      return false;
    }
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    Node done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(Node n) {
    if (!n.is_array() && !n.is_object() && !count()) return false;
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Node& parent = stack_.back();
    if (parent.is_object()) {
      parent.push_member(std::move(pending_keys_.back()), std::move(n));
      pending_keys_.pop_back();
    } else {
      parent.push_item(std::move(n));
    }
    return true;
  }

  int max_depth_;
  std::size_t max_nodes_;
  std::size_t nodes_ = 0;
  std::vector<Node> stack_;
  std::vector<std::string> pending_keys_;
  Node root_;
};

std::string clean_parse_error(const std::string& what) {
  // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the sentence,
  // which quotes what was last read: a piece of it is enough.
  const auto pos = what.find("] ");
  return text::cut_to(pos == std::string::npos ? std::string_view(what) : std::string_view(what).substr(pos + 2),
                      kErrorChars);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the whole of `t`.
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Whether a JSON number lies beyond the largest finite double. Without an exponent it
// takes 309 digits to get there.
bool overflows_double(std::string_view number) {
  if (number.find_first_of("eE") == std::string_view::npos && number.size() < 309) return false;
  std::string copy(number);
  // strtod reads the decimal point of the C locale in force.
  if (const char point = *std::localeconv()->decimal_point; point != '.') {
    if (const auto dot = copy.find('.'); dot != std::string::npos) copy[dot] = point;
  }
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The text with every number beyond a double's range written as the largest finite
// double of its sign, in one pass; nothing when no number needs it. Strings are skipped,
// and a run of number characters that is no JSON number is left for the parser to refuse.
std::optional<std::string> clamp_overflowing_numbers(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_number_char(text[i])) ++i;
    const std::string_view number = text.substr(start, i - start);
    if (!is_json_number(number) || !overflows_double(number)) continue;
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, start - copied));
    out->append(number.front() == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<Node> parse(std::string_view text, ParseOptions options) {
  if (text.size() > options.max_bytes)
    return fail(fmt::format("text too long: {} bytes, at most {}", text.size(), options.max_bytes));
  // nlohmann's reader skips a leading byte-order mark; the strict text has none.
  if (text.starts_with(kByteOrderMark)) return fail("syntax error: a byte-order mark before the value");
  std::optional<std::string> clamped;
  if (options.clamp_float_overflow) clamped = clamp_overflowing_numbers(text);
  const std::string_view input = clamped ? std::string_view(*clamped) : text;
  TreeBuilder builder(options.max_depth, options.max_nodes);
  if (Value::sax_parse(input, &builder, nlohmann::detail::input_format_t::json, true, false)) return builder.take();
  if (builder.too_deep) return fail(fmt::format("recursion limit exceeded (more than {} levels)", options.max_depth));
  if (builder.too_many) return fail(fmt::format("too many values (more than {})", options.max_nodes));
  return fail(clean_parse_error(builder.error_text));
}

Result<Value> to_value(const Node& node, int max_depth) {
  if (node.depth() > max_depth) return fail(fmt::format("recursion limit exceeded (more than {} levels)", max_depth));
  switch (node.kind()) {
    case Node::Kind::null: return Value(nullptr);
    case Node::Kind::boolean: return Value(node.boolean());
    case Node::Kind::int64: return Value(node.int_value());
    case Node::Kind::uint64: return Value(node.uint_value());
    case Node::Kind::float64: return Value(node.float_value());
    case Node::Kind::string: return Value(node.string());
    case Node::Kind::array: {
      Value out = Value::array();
      out.get_ref<Value::array_t&>().reserve(node.size());
      for (const auto& item : node.items()) {
        auto v = to_value(item, max_depth - 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Node::Kind::object: {
      Value out = Value::object();
      for (std::size_t i = 0; i < node.size(); ++i) {
        auto v = to_value(node.items()[i], max_depth - 1);
        if (!v) return v;
        out[node.keys()[i]] = std::move(*v);  // a repeated key keeps its last value
      }
      return out;
    }
  }
  return Value(nullptr);
}

Result<Value> parse_value(std::string_view text, int max_depth) { return parse_value(text, ParseOptions{}, max_depth); }

Result<Value> parse_value(std::string_view text, const ParseOptions& options, int max_depth) {
  auto node = parse(text, options);
  if (!node) return fail(node.error());
  return to_value(*node, max_depth);
}

Node from_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return Node();
    case Value::value_t::boolean: return Node::make_bool(value.get<bool>());
    case Value::value_t::number_integer: return Node::make_int(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return Node::make_uint(value.get<std::uint64_t>());
    case Value::value_t::number_float: return Node::make_float(value.get<double>());
    case Value::value_t::string: return Node::make_string(value.get<std::string>());
    case Value::value_t::binary: return Node();
    case Value::value_t::array: {
      Node n = Node::make_array();
      for (const auto& item : value) n.push_item(from_value(item));
      return n;
    }
    case Value::value_t::object: {
      Node n = Node::make_object();
      for (const auto& [k, v] : value.items()) n.push_member(k, from_value(v));
      return n;
    }
  }
  return Node();
}

Result<std::string> write(const Value& value) {
  try {
    return value.dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const Value::exception& e) {
    return fail(clean_parse_error(e.what()));
  }
}

std::string quote(std::string_view text) {
  return Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

Error invalid_type(const Node& n, std::string_view expected, std::string_view what) {
  std::string text = fmt::format("invalid type: {}, expected {}", n.describe(), expected);
  if (!what.empty()) text += fmt::format(" (field `{}`)", what);
  return Error(std::move(text));
}

Error invalid_integer(const Node& n, std::string_view expected, std::string_view what) {
  std::string text = fmt::format("invalid value: {}, expected {}", n.describe(), expected);
  if (!what.empty()) text += fmt::format(" (field `{}`)", what);
  return Error(std::move(text));
}

Result<std::string> read_string(const Node& n, std::string_view what) {
  if (!n.is_string()) return fail(invalid_type(n, "a string", what));
  return n.string();
}

Result<bool> read_bool(const Node& n, std::string_view what) {
  if (n.kind() != Node::Kind::boolean) return fail(invalid_type(n, "a boolean", what));
  return n.boolean();
}

Result<double> read_f64(const Node& n, std::string_view what) {
  if (!n.is_number()) return fail(invalid_type(n, "f64", what));
  return n.number_as_double();
}

Result<Record> Record::read(const Node& node, std::span<const std::string_view> names) {
  Record r;
  r.names_ = names;
  r.slots_.assign(names.size(), nullptr);
  if (node.is_array()) {
    r.from_array_ = true;
    r.array_size_ = node.size();
    if (node.size() > names.size())
      return fail(fmt::format("invalid length {}, expected at most {} elements", node.size(), names.size()));
    for (std::size_t i = 0; i < node.size(); ++i) r.slots_[i] = &node.items()[i];
    return r;
  }
  if (!node.is_object()) return fail(invalid_type(node, "a map or a sequence", ""));
  for (std::size_t m = 0; m < node.size(); ++m) {
    const std::string& key = node.keys()[m];
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != key) continue;
      if (r.slots_[i] != nullptr) return fail(fmt::format("duplicate field `{}`", key));
      r.slots_[i] = &node.items()[m];
      break;
    }
  }
  return r;
}

Error Record::missing(std::size_t i) const {
  if (from_array_) return Error(fmt::format("invalid length {}, missing element `{}`", array_size_, names_[i]));
  return Error(fmt::format("missing field `{}`", names_[i]));
}

Result<const Node*> Record::required(std::size_t i) const {
  if (slots_[i] == nullptr) return fail(missing(i));
  return slots_[i];
}

Result<std::string> Record::string(std::size_t i) const {
  auto n = required(i);
  if (!n) return fail(n.error());
  return read_string(**n, names_[i]);
}

Result<std::optional<std::string>> Record::opt_string(std::size_t i) const {
  if (absent_or_null(i)) return std::optional<std::string>{};
  auto s = read_string(*slots_[i], names_[i]);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool> Record::boolean(std::size_t i) const {
  auto n = required(i);
  if (!n) return fail(n.error());
  return read_bool(**n, names_[i]);
}

Result<std::optional<bool>> Record::opt_boolean(std::size_t i) const {
  if (absent_or_null(i)) return std::optional<bool>{};
  auto b = read_bool(*slots_[i], names_[i]);
  if (!b) return fail(b.error());
  return std::optional<bool>(*b);
}

Result<Value> Record::value(std::size_t i, int max_depth) const {
  auto n = required(i);
  if (!n) return fail(n.error());
  return to_value(**n, max_depth);
}

}  // namespace quelto::json
