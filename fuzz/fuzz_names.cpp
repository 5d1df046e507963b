// Names and paths from the viewer. Input: one byte choosing the mode, then the text.
//   0: an offered file name cleaned and given a free name in a download folder that
//      already holds a few files. Properties: the stored path is a direct child of the
//      download folder (so it never leaves it nor names the data directory above it),
//      it is free, and it is the cleaned name or its numbered form;
//   1: a file named by the viewer's bytes listed by the directory listing. Property: the
//      listing writes as JSON and shows the name, made valid UTF-8;
//   2: the text of a listing path: the listing of a path that is not there is empty and
//      names the path as asked.

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "agent/session/bulk_text.hpp"
#include "agent/session/files.hpp"
#include "common/text.hpp"
#include "fuzz.hpp"

using namespace quelto;
using namespace quelto::agent::session;
namespace fs = std::filesystem;

namespace {

struct Folders {
  fuzz::ScratchDir scratch{"names"};
  fs::path root = scratch.path();
  fs::path data = root / "datos";
  fs::path downloads = data / "descargas";
  fs::path listed = root / "listado";
  Folders() {
    fs::create_directories(downloads);
    fs::create_directories(listed);
    for (const char* taken : {"foto.jpg", "foto (1).jpg", "LEAME", "archivo.tar.gz", ".bashrc"}) std::ofstream(downloads / taken);
    fs::create_directories(downloads / "carpeta");
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

void clean_and_place(std::string_view offered) {
  const Folders& f = folders();
  auto name = clean_file_name(offered);
  if (!name) return;
  FUZZ_CHECK(!name->empty() && *name != "." && *name != "..");
  FUZZ_CHECK(name->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  FUZZ_CHECK(name->size() <= 203);
  const fs::path stored = (f.downloads / *name).lexically_normal();
  FUZZ_CHECK(stored.parent_path() == f.downloads);
  FUZZ_CHECK(stored != f.data && stored != f.downloads);

  auto picked = pick_free_name(f.downloads, *name);
  if (!picked) return;
  FUZZ_CHECK(picked->parent_path() == f.downloads);
  FUZZ_CHECK(picked->lexically_normal().parent_path() == f.downloads);
  std::error_code ec;
  FUZZ_CHECK(!fs::exists(fs::symlink_status(*picked, ec)));
  const std::string chosen = picked->filename().string();
  if (chosen != *name) {
    const auto dot = name->rfind('.');
    const bool splits = dot != std::string::npos && dot != 0;
    const std::string stem = splits ? name->substr(0, dot) : *name;
    const std::string ext = splits ? name->substr(dot) : std::string();
    FUZZ_CHECK(chosen.starts_with(stem + " (") && chosen.ends_with(")" + ext));
  }
}

void list_named(std::string_view raw) {
  const Folders& f = folders();
  std::string name(raw.substr(0, 255));
  std::erase(name, '/');
  std::erase(name, '\0');
  if (name.empty() || name == "." || name == "..") return;
  const fs::path file = f.listed / name;
  if (!std::ofstream(file)) return;
  const json::Value listing = list_directory(f.listed.string());
  std::error_code ec;
  fs::remove(file, ec);
  FUZZ_CHECK(json::write(listing).has_value());
  const auto& entries = listing["entries"];
  FUZZ_CHECK(entries.size() == 1);
  FUZZ_CHECK(entries[0]["name"] == lossy_utf8(name));
  FUZZ_CHECK(text::is_utf8(lossy_utf8(name)));
  if (text::is_utf8(name)) FUZZ_CHECK(lossy_utf8(name) == name);
}

void list_missing(std::string_view path) {
  // Paths arrive in JSON text; one that climbs would list real folders.
  if (!text::is_utf8(path) || path.find("..") != std::string_view::npos) return;
  const Folders& f = folders();
  // Kept inside a folder that does not exist, so nothing real is read.
  const std::string asked = (f.root / "no-existe" / fs::path(std::string(path)).relative_path()).string();
  const json::Value listing = list_directory(asked);
  FUZZ_CHECK(listing["path"] == asked);
  FUZZ_CHECK(listing["entries"].empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0: clean_and_place(in.rest_text()); break;
    case 1: list_named(in.rest_text()); break;
    default: list_missing(in.rest_text()); break;
  }
  return 0;
}
