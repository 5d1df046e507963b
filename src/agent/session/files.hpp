#pragma once
// The host's file system as the viewer sees it: folder listings in the viewer's order,
// and the naming rules for files the viewer pushes (clean names, free final names).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quelto::agent::session {

// The payload of `file.listing` for `path`: {"entries": [...], "path": path}. An empty
// path lists the file-system roots. Never fails: an unreadable folder lists nothing.
json::Value list_directory(std::string_view path);

// Folders first (then files, then entries without a boolean "is_dir"), then by name as
// bytes, a prefix first.
bool compare_listing_entries(const json::Value& a, const json::Value& b);

// The name under which an offered file may be stored, or nullopt when it cannot be used.
std::optional<std::string> clean_file_name(std::string_view offered);

// Whether a path is held by a transfer still in progress (its final or partial name).
using NameHeld = std::function<bool(const std::filesystem::path&)>;

// The first free path for `cleaned` in `folder`: the name itself, then "stem (n).ext" for
// n = 1..999. A candidate is free when nothing exists under it or under its partial name,
// and neither name is held.
Result<std::filesystem::path> pick_free_name(const std::filesystem::path& folder, std::string_view cleaned,
                                             const NameHeld& held = {});

// The name a file is written under while it arrives: the final name + ".parcial".
std::filesystem::path partial_path_of(const std::filesystem::path& final_path);

}  // namespace quelto::agent::session
