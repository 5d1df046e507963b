#include "agent/session/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "agent/session/bulk_text.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"

namespace quelto::agent::session {

namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxNumberedNames = 999;

json::Value listing_entry(std::string name, bool is_dir, std::uint64_t size, std::int64_t modified) {
  return json::Value{{"name", std::move(name)},
                     {"is_dir", is_dir},
                     {"size", std::to_string(is_dir ? 0 : size)},
                     {"modified", modified}};
}

json::Value list_roots() {
  auto entries = json::Value::array();
  for (auto& root : platform::file_system_roots()) entries.push_back(listing_entry(std::move(root), true, 0, 0));
  return entries;
}

json::Value list_folder(std::string_view path) {
  std::vector<json::Value> entries;
  for (auto& e : platform::list_folder(std::filesystem::path(std::string(path)))) {
    entries.push_back(listing_entry(lossy_utf8(e.name), e.is_dir, e.size, e.modified_ms));
  }
  std::stable_sort(entries.begin(), entries.end(), compare_listing_entries);
  return json::Value(std::move(entries));
}

int dir_rank(const json::Value& entry) {
  const auto it = entry.find("is_dir");
  if (it == entry.end() || !it->is_boolean()) return 2;
  return it->get<bool>() ? 0 : 1;
}

std::string_view name_of(const json::Value& entry) {
  const auto it = entry.find("name");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Bidirectional controls would make a stored name show as something else ("\u202Etxt.exe"
// reads as an innocent "exe.txt").
bool dropped_from_names(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || text::is_bidi_control(cp)) return true;
  constexpr std::u32string_view kForbidden = U"\"*:<>?|";
  return kForbidden.find(cp) != std::u32string_view::npos;
}

std::string without_forbidden_characters(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto [cp, n] = text::decode_at(name, i);
    if (!dropped_from_names(cp)) out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

// Windows device names, which it also finds behind blanks and dots at the end of the stem
// ("CON .txt") and with the superscript digits one to three ("COM¹"). Only ASCII
// letters can upper-case into them (no other character's full upper-case mapping is made
// of these letters alone), so ASCII upper-casing decides exactly what the full mapping
// would.
bool is_device_name(std::string_view stem) {
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (upper.size() == 3) return upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL";
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view number = std::string_view(upper).substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";  // superscript 1, 2, 3
}

// Keeps the characters that start before byte 200.
std::string cut_to_limit(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::size_t end = 0;
  while (end < kMaxNameBytes) end += text::decode_at(name, end).second;
  name.resize(end);
  return name;
}

bool exists_on_disk(const std::filesystem::path& p) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(p, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

json::Value list_directory(std::string_view path) {
  return json::Value{{"path", std::string(path)}, {"entries", path.empty() ? list_roots() : list_folder(path)}};
}

bool compare_listing_entries(const json::Value& a, const json::Value& b) {
  const int ra = dir_rank(a);
  const int rb = dir_rank(b);
  if (ra != rb) return ra < rb;
  return name_of(a) < name_of(b);
}

std::optional<std::string> clean_file_name(std::string_view offered) {
  const auto sep = offered.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? offered : offered.substr(sep + 1);
  last = text::trim_unicode_space(last);
  if (last.empty() || last.find('\0') != std::string_view::npos || last == "." || last == "..") return std::nullopt;

  std::string name = without_forbidden_characters(last);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::nullopt;

  if (is_device_name(std::string_view(name).substr(0, name.find('.')))) return std::nullopt;
  return cut_to_limit(std::move(name));
}

Result<std::filesystem::path> pick_free_name(const std::filesystem::path& folder, std::string_view cleaned,
                                             const NameHeld& held) {
  // The partial name counts as much as the final one: whatever sits under either (a file
  // the viewer pushed under that name, the user's own, a leftover of an ended session) is
  // someone's and is never replaced.
  const auto is_free = [&](const std::filesystem::path& candidate) {
    const auto partial = partial_path_of(candidate);
    if (exists_on_disk(candidate) || exists_on_disk(partial)) return false;
    return !held || (!held(candidate) && !held(partial));
  };
  const std::string name(cleaned);
  if (auto first = folder / name; is_free(first)) return first;

  const auto dot = name.rfind('.');
  const bool splits = dot != std::string::npos && dot != 0;
  const std::string stem = splits ? name.substr(0, dot) : name;
  const std::string ext = splits ? name.substr(dot) : std::string();
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    auto candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (is_free(candidate)) return candidate;
  }
  return fail(fmt::format("ya hay demasiados archivos con el nombre {}", name));
}

std::filesystem::path partial_path_of(const std::filesystem::path& final_path) {
  auto partial = final_path;
  partial += ".parcial";
  return partial;
}

}  // namespace quelto::agent::session
