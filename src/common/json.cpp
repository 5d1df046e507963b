#include "common/json.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quelto::json {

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
    case Kind::string: return fmt::format("string {}", quote(string_));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

namespace {

// Builds a Node tree from nlohmann's SAX events without recursion.
class TreeBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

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
  std::size_t error_position = 0;
  std::string error_token;
  int error_id = 0;
  std::string error_text;

 private:
  bool open(Node n) {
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
  std::vector<Node> stack_;
  std::vector<std::string> pending_keys_;
  Node root_;
};

std::string clean_parse_error(const std::string& what) {
  // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the sentence.
  const auto pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

}  // namespace

Result<Node> parse(std::string_view text, ParseOptions options) {
  std::string rewritten;
  std::string_view input = text;
  for (int attempt = 0; attempt < 256; ++attempt) {
    TreeBuilder builder(options.max_depth);
    const bool ok = Value::sax_parse(input, &builder, nlohmann::detail::input_format_t::json, true, false);
    if (ok) return builder.take();
    if (builder.too_deep) return fail(fmt::format("recursion limit exceeded (more than {} levels)", options.max_depth));
    // 406: a number whose value does not fit a double. Replace that token with the
    // largest finite double of its sign and read again.
    if (options.clamp_float_overflow && builder.error_id == 406 && !builder.error_token.empty()) {
      const std::string& token = builder.error_token;
      const std::size_t end = std::min(builder.error_position, input.size());
      const std::size_t at = input.rfind(token, end);
      if (at != std::string_view::npos) {
        std::string next(input.substr(0, at));
        next += token.front() == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
        next += input.substr(at + token.size());
        rewritten = std::move(next);
        input = rewritten;
        continue;
      }
    }
    return fail(clean_parse_error(builder.error_text));
  }
  return fail("too many out-of-range numbers");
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

Result<Value> parse_value(std::string_view text, int max_depth) {
  auto node = parse(text);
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
