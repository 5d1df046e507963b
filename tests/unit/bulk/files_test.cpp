#include <gtest/gtest.h>

#include <fstream>

#include "agent/session/files.hpp"
#include "bulk_fixture.hpp"

namespace quelto::agent::session {
namespace {

using testing::TempDir;

struct NameCase {
  std::string offered;
  std::optional<std::string> stored;
};

TEST(CleanFileName, FollowsTheNamingRules) {
  const std::string long_ascii(300, 'a');
  const std::string two_byte_tail = std::string(199, 'b') + "\xC3\xA9\xC3\xA9";  // 199 + é é
  const std::vector<NameCase> cases = {
      {"../../Windows/win.ini", "win.ini"},
      {"C:\\datos\\informe.pdf", "informe.pdf"},
      {"carpeta/", std::nullopt},
      {"carpeta\\", std::nullopt},
      {"  resumen  .txt. . ", "resumen  .txt"},
      {"\xE3\x80\x80nombre.txt\xC2\xA0", "nombre.txt"},  // U+3000 and U+00A0 trimmed
      {"a<b>c:d.txt", "abcd.txt"},
      {"x\"y*z?w|v.txt", "xyzwv.txt"},
      {"tab\tcontrol\x7F\xC2\x85.txt", "tabcontrol.txt"},  // C0, DEL and C1 dropped
      {"\"*:<>?|..", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"  ..  ", std::nullopt},
      {"...", std::nullopt},
      {"con", std::nullopt},
      {"Nul.txt", std::nullopt},
      {"lpt3.tar.gz", std::nullopt},
      {"aux.txt", std::nullopt},
      {"Com7", std::nullopt},
      {"lpt9.log", std::nullopt},
      {"com0.txt", std::nullopt},
      {"LPT0", std::nullopt},
      {"LPT10", "LPT10"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      // Windows ignores blanks and dots at the end of the stem, and takes the superscript
      // digits one to three as device numbers.
      {"CON .txt", std::nullopt},
      {"nul  .tar.gz", std::nullopt},
      {"COM\xC2\xB9", std::nullopt},            // COM¹
      {"com\xC2\xB2.txt", std::nullopt},        // com²
      {"LPT\xC2\xB3.log", std::nullopt},        // LPT³
      {"lpt\xC2\xB9 .txt", std::nullopt},       // lpt¹ and a blank
      {"COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},  // COM⁴ is no device
      {"COM\xC2\xB9\xC2\xB9", "COM\xC2\xB9\xC2\xB9"},
      // Direction controls would show a stored name other than it is.
      {"\xE2\x80\xAEtxt.exe", "txt.exe"},                      // U+202E
      {"a\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F" "b.txt", "ab.txt"},  // U+061C, U+200E, U+200F
      {"\xE2\x80\xAA" "c\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD" ".txt", "c.txt"},  // U+202A..U+202D
      {"\xE2\x81\xA6" "d\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9" ".txt", "d.txt"},  // U+2066..U+2069
      {"\xE2\x80\xAE", std::nullopt},
      {"CON\xE2\x80\xAE.txt", std::nullopt},
      {"\xE2\x80\x8D\xE2\x81\xA0x.txt", "\xE2\x80\x8D\xE2\x81\xA0x.txt"},  // ZWJ and WJ are no direction controls
      {".bashrc", ".bashrc"},
      {long_ascii, std::string(200, 'a')},
      {two_byte_tail, std::string(199, 'b') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_file_name(c.offered), c.stored) << "offered: " << c.offered;
  }
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(PickFreeName, NumbersCollisionsBeforeTheExtension) {
  TempDir dir;
  EXPECT_EQ(pick_free_name(dir.path(), "foto.jpg").value(), dir / "foto.jpg");
  touch(dir / "foto.jpg");
  EXPECT_EQ(pick_free_name(dir.path(), "foto.jpg").value(), dir / "foto (1).jpg");
  touch(dir / "foto (1).jpg");
  EXPECT_EQ(pick_free_name(dir.path(), "foto.jpg").value(), dir / "foto (2).jpg");

  touch(dir / "archivo.tar.gz");
  EXPECT_EQ(pick_free_name(dir.path(), "archivo.tar.gz").value(), dir / "archivo.tar (1).gz");
  touch(dir / ".bashrc");
  EXPECT_EQ(pick_free_name(dir.path(), ".bashrc").value(), dir / ".bashrc (1)");
  touch(dir / "LEAME");
  EXPECT_EQ(pick_free_name(dir.path(), "LEAME").value(), dir / "LEAME (1)");

  // A dangling link still takes its name.
  std::filesystem::create_symlink(dir / "nada", dir / "enlace");
  EXPECT_EQ(pick_free_name(dir.path(), "enlace").value(), dir / "enlace (1)");
}

TEST(PickFreeName, NamesHeldByTransfersInProgressAreTaken) {
  TempDir dir;
  const auto held_final = dir / "foto.jpg";
  const auto held = [&](const std::filesystem::path& p) { return p == held_final || p == partial_path_of(held_final); };
  EXPECT_EQ(pick_free_name(dir.path(), "foto.jpg", held).value(), dir / "foto (1).jpg");
  // A name whose partial file would be the held final name is taken as well.
  const auto held_partial = [&](const std::filesystem::path& p) { return p == dir / "x.parcial"; };
  EXPECT_EQ(pick_free_name(dir.path(), "x", held_partial).value(), dir / "x (1)");
}

TEST(PickFreeName, GivesUpAfter999NumberedNames) {
  TempDir dir;
  touch(dir / "foto.jpg");
  for (int n = 1; n <= 999; ++n) touch(dir / ("foto (" + std::to_string(n) + ").jpg"));
  auto picked = pick_free_name(dir.path(), "foto.jpg");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().to_string(), "ya hay demasiados archivos con el nombre foto.jpg");
}

TEST(PartialPath, AppendsParcial) {
  EXPECT_EQ(partial_path_of("/d/foto.jpg"), std::filesystem::path("/d/foto.jpg.parcial"));
  EXPECT_EQ(partial_path_of("/d/LEAME"), std::filesystem::path("/d/LEAME.parcial"));
  EXPECT_EQ(partial_path_of("/d/.bashrc"), std::filesystem::path("/d/.bashrc.parcial"));
}

json::Value entry(json::Value name, json::Value is_dir) {
  json::Value e = json::Value::object();
  if (!name.is_null()) e["name"] = std::move(name);
  if (!is_dir.is_null()) e["is_dir"] = std::move(is_dir);
  return e;
}

TEST(ListingOrder, FoldersFirstThenBytewiseNames) {
  struct Case {
    json::Value a, b;
    bool a_first;
  };
  const std::vector<Case> cases = {
      {entry("zeta", true), entry("a", false), true},
      {entry("b", false), entry("a", true), false},
      {entry("a", false), entry("a", nullptr), true},    // a boolean before none
      {entry("z", true), entry("a", "yes"), true},       // not a boolean counts as none
      {entry("B", false), entry("a", false), true},      // upper case before lower case
      {entry("ab", false), entry("abc", false), true},   // a prefix first
      {entry(nullptr, false), entry("a", false), true},  // no name is the empty name
      {entry("\xC3\xA9", false), entry("z", false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_listing_entries(c.a, c.b), c.a_first) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_FALSE(compare_listing_entries(c.a, c.a));
  }
}

TEST(ListDirectory, ListsAFolderInTheViewersOrder) {
  TempDir dir;
  touch(dir / "b.txt");
  touch(dir / "a.txt");
  std::filesystem::create_directory(dir / "Zeta");
  std::filesystem::create_directory(dir / "alpha");
  touch(dir / "alpha" / "dentro.txt");
  std::filesystem::create_directory_symlink(dir / "alpha", dir / "enlace");
  {
    // A sparse file of 5,000,000,000 bytes: its size must survive as text.
    std::ofstream(dir / "grande.bin").put('x');
    std::filesystem::resize_file(dir / "grande.bin", 5'000'000'000ULL);
  }
  std::filesystem::last_write_time(dir / "a.txt", std::filesystem::file_time_type::clock::from_sys(
                                                      std::chrono::sys_time<std::chrono::milliseconds>(
                                                          std::chrono::milliseconds(1999))));

  const auto listing = list_directory(dir.path().string());
  EXPECT_EQ(listing["path"], dir.path().string());
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "a.txt", "b.txt", "enlace", "grande.bin"}));
  const auto& entries = listing["entries"];
  EXPECT_EQ(entries[1]["is_dir"], true);
  EXPECT_EQ(entries[1]["size"], "0");
  EXPECT_EQ(entries[2]["modified"], 1999);
  EXPECT_EQ(entries[2]["size"], "1");
  EXPECT_EQ(entries[4]["is_dir"], false);  // a link to a folder lists as a file
  EXPECT_EQ(entries[5]["size"], "5000000000");
}

TEST(ListDirectory, EmptyMissingAndRootListings) {
  TempDir dir;
  std::filesystem::create_directory(dir / "vacia");
  EXPECT_EQ(list_directory((dir / "vacia").string())["entries"], json::Value::array());
  const auto missing = list_directory((dir / "no-existe").string());
  EXPECT_EQ(missing["path"], (dir / "no-existe").string());
  EXPECT_EQ(missing["entries"], json::Value::array());

  const auto roots = list_directory("");
  EXPECT_EQ(roots["path"], "");
  ASSERT_FALSE(roots["entries"].empty());
  for (const auto& root : roots["entries"]) {
    EXPECT_EQ(root["is_dir"], true);
    EXPECT_EQ(root["size"], "0");
    EXPECT_EQ(root["modified"], 0);
  }
}

TEST(ListDirectory, NamesThatAreNotUtf8AreReplaced) {
  TempDir dir;
  touch(dir.path() / std::string("mal\xFFnombre"));
  const auto listing = list_directory(dir.path().string());
  ASSERT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["name"], "mal\xEF\xBF\xBDnombre");
}

}  // namespace
}  // namespace quelto::agent::session
