#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "agent/session/files.hpp"
#include "bulk_fixture.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {
namespace {

using testing::run;
using testing::read_text;
using testing::TempDir;

std::string sha256_b64(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  return base64::encode(d);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

class ReceiveTest : public ::testing::Test {
 protected:
  FileOffer offer(std::string id, std::string name, std::span<const std::uint8_t> content) {
    return FileOffer{std::move(id), std::move(name), std::to_string(content.size()), sha256_b64(content), 16384, "", {}};
  }
  // Sends the content in chunks of `chunk` bytes; returns the acks.
  std::vector<BulkMessage> push(const std::string& id, std::span<const std::uint8_t> content, std::size_t chunk) {
    std::vector<BulkMessage> acks;
    for (std::size_t at = 0; at < content.size(); at += chunk) {
      auto r = transfers.receive_file_chunk(id, content.subspan(at, std::min(chunk, content.size() - at)));
      EXPECT_TRUE(r) << r.error().to_string();
      if (r && *r) acks.push_back(**r);
    }
    return acks;
  }
  std::filesystem::path downloads() const { return data.path() / "descargas"; }

  TempDir data;
  boost::asio::thread_pool pool{1};
  FileTransfers transfers{data.path(), data.path() / "descargas", pool.get_executor()};
};

TEST_F(ReceiveTest, StoresAMatchingFileUnderItsCleanName) {
  const auto content = pattern(100'000);
  const auto accept = transfers.accept_file_offer(offer("t1", "../x/informe.pdf", content));
  EXPECT_EQ(accept.type, "file.accept");
  EXPECT_EQ(accept.payload, (json::Value{{"accepted", true}, {"resume_from", 0}, {"transfer_id", "t1"}}));
  EXPECT_TRUE(std::filesystem::exists(downloads() / "informe.pdf.parcial"));

  const auto acks = push("t1", content, 10'000);  // 10 chunks: one ack after the eighth
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].payload, (json::Value{{"received_bytes", "80000"}, {"transfer_id", "t1"}, {"window", 16}}));

  const auto done = transfers.finish_incoming_file("t1");
  EXPECT_EQ(done.payload, (json::Value{{"ok", true}, {"saved_as", "informe.pdf"}, {"transfer_id", "t1"}}));
  EXPECT_EQ(read_text(downloads() / "informe.pdf"), std::string(content.begin(), content.end()));
  EXPECT_FALSE(std::filesystem::exists(downloads() / "informe.pdf.parcial"));
  EXPECT_FALSE(transfers.has_incoming("t1"));
}

TEST_F(ReceiveTest, AcksEveryEighthChunkEvenEmptyOnes) {
  const std::vector<std::uint8_t> content(16, 7);
  transfers.accept_file_offer(offer("t", "a.bin", content));
  EXPECT_EQ(push("t", content, 1).size(), 2u);  // 16 chunks: two acks
  const std::vector<std::uint8_t> none;
  transfers.accept_file_offer(offer("e", "e.bin", none));
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(transfers.receive_file_chunk("e", {}).value());
  EXPECT_TRUE(transfers.receive_file_chunk("e", {}).value());
}

TEST_F(ReceiveTest, RefusesCorruptShortAndWronglyEncodedDigests) {
  const auto content = pattern(1000);
  auto check = [&](FileOffer o, std::span<const std::uint8_t> sent) {
    transfers.accept_file_offer(o);
    push(o.transfer_id, sent, 300);
    return transfers.finish_incoming_file(o.transfer_id).payload;
  };
  auto corrupt = content;
  corrupt[500] ^= 1;
  const json::Value mismatch{{"ok", false}, {"reason", "el contenido no coincide con lo que se anunció"}};
  auto r = check(offer("c", "c.bin", content), corrupt);
  EXPECT_EQ(r["reason"], mismatch["reason"]);
  r = check(offer("s", "s.bin", content), std::span(content).first(999));  // complete before all bytes
  EXPECT_EQ(r["reason"], mismatch["reason"]);
  auto hex_offer = offer("h", "h.bin", content);
  std::array<std::uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), content.data(), content.size());
  std::string hex;
  for (auto b : d) hex += fmt::format("{:02x}", b);
  hex_offer.hash = hex;
  EXPECT_EQ(check(hex_offer, content)["ok"], false);
  auto unpadded = offer("u", "u.bin", content);
  unpadded.hash.pop_back();
  EXPECT_EQ(check(unpadded, content)["ok"], false);
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));  // every partial file deleted
}

TEST_F(ReceiveTest, AChunkPastTheAnnouncedSizeCancelsTheTransfer) {
  const auto content = pattern(100);
  transfers.accept_file_offer(offer("t", "a.bin", content));
  ASSERT_TRUE(transfers.receive_file_chunk("t", std::span(content).first(60)));
  ASSERT_TRUE(transfers.receive_file_chunk("t", std::span(content).subspan(60, 40)));  // exactly the size
  const std::uint8_t one = 1;
  auto r = transfers.receive_file_chunk("t", std::span(&one, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "el archivo t mandó más bytes de los que prometió");
  EXPECT_FALSE(transfers.has_incoming("t"));
  EXPECT_FALSE(std::filesystem::exists(downloads() / "a.bin.parcial"));
  EXPECT_FALSE(transfers.receive_file_chunk("unknown", content).value());  // unknown id: nothing
}

TEST_F(ReceiveTest, SizeThatIsNotANumberMeansZero) {
  EXPECT_EQ(parse_offer_size("+12"), 12u);
  EXPECT_EQ(parse_offer_size("18446744073709551615"), 18446744073709551615ULL);
  for (const char* bad : {"", "+", "-1", "1e3", " 1", "18446744073709551616", "0x10"}) EXPECT_EQ(parse_offer_size(bad), 0u) << bad;
  const std::vector<std::uint8_t> none;
  auto o = offer("t", "vacio.txt", none);
  o.size = "abc";
  transfers.accept_file_offer(o);
  EXPECT_EQ(transfers.finish_incoming_file("t").payload["ok"], true);
  transfers.accept_file_offer(o);
  const std::uint8_t b = 0;
  EXPECT_FALSE(transfers.receive_file_chunk("t", std::span(&b, 1)));
}

TEST_F(ReceiveTest, ConcurrentOffersOfOneNameNeverShareAFile) {
  const auto first = pattern(5000, 1);
  const auto second = pattern(5000, 2);
  transfers.accept_file_offer(offer("a", "foto.jpg", first));
  transfers.accept_file_offer(offer("b", "dir/foto.jpg", second));
  EXPECT_TRUE(std::filesystem::exists(downloads() / "foto.jpg.parcial"));
  EXPECT_TRUE(std::filesystem::exists(downloads() / "foto (1).jpg.parcial"));
  // Interleaved chunks.
  for (std::size_t at = 0; at < 5000; at += 1000) {
    ASSERT_TRUE(transfers.receive_file_chunk("b", std::span(second).subspan(at, 1000)));
    ASSERT_TRUE(transfers.receive_file_chunk("a", std::span(first).subspan(at, 1000)));
  }
  EXPECT_EQ(transfers.finish_incoming_file("b").payload["saved_as"], "foto (1).jpg");
  EXPECT_EQ(transfers.finish_incoming_file("a").payload["saved_as"], "foto.jpg");
  EXPECT_EQ(read_text(downloads() / "foto.jpg"), std::string(first.begin(), first.end()));
  EXPECT_EQ(read_text(downloads() / "foto (1).jpg"), std::string(second.begin(), second.end()));
}

TEST_F(ReceiveTest, TheFinalRenameNeverReplacesAFile) {
  const auto content = pattern(10);
  transfers.accept_file_offer(offer("t", "nota.txt", content));
  push("t", content, 10);
  std::ofstream(downloads() / "nota.txt") << "otro";  // appears while the transfer runs
  EXPECT_EQ(transfers.finish_incoming_file("t").payload["saved_as"], "nota (1).txt");
  EXPECT_EQ(read_text(downloads() / "nota.txt"), "otro");
}

// Whatever already sits in the download folder, under the final name or under the name
// the partial file would take, is someone's: it keeps its name and its content.
TEST_F(ReceiveTest, NothingInTheFolderIsRemovedOrTruncated) {
  enum class Kind { pushed, file, link, folder };
  struct Case {
    std::vector<std::pair<Kind, std::string>> present;
    std::string offered;
    std::string saved_as;
  };
  const std::vector<Case> cases = {
      {{{Kind::pushed, "informe.pdf.parcial"}}, "informe.pdf", "informe (1).pdf"},
      {{{Kind::file, "notas.txt.parcial"}}, "notas.txt", "notas (1).txt"},  // the user's own, or left by an ended session
      {{{Kind::file, "LEAME.parcial"}}, "LEAME", "LEAME (1)"},
      {{{Kind::link, "a.txt.parcial"}}, "a.txt", "a (1).txt"},
      {{{Kind::folder, "d.txt.parcial"}}, "d.txt", "d (1).txt"},
      {{{Kind::file, "foto.jpg"}, {Kind::file, "foto (1).jpg.parcial"}}, "foto.jpg", "foto (2).jpg"},
  };
  const auto content = pattern(10);
  for (const auto& c : cases) {
    TempDir dir;
    const auto folder = dir / "descargas";
    FileTransfers fresh{dir.path(), folder, pool.get_executor()};
    std::filesystem::create_directories(folder);
    const auto victim = dir / "victima.txt";
    std::ofstream(victim) << "ajeno";
    for (const auto& [kind, name] : c.present) {
      switch (kind) {
        case Kind::pushed: {
          ASSERT_EQ(fresh.accept_file_offer(offer("p", name, content)).payload["accepted"], true);
          ASSERT_TRUE(fresh.receive_file_chunk("p", content));
          ASSERT_EQ(fresh.finish_incoming_file("p").payload["saved_as"], name);
          break;
        }
        case Kind::file: std::ofstream(folder / name) << "ajeno"; break;
        case Kind::link: std::filesystem::create_symlink(victim, folder / name); break;
        case Kind::folder: std::filesystem::create_directory(folder / name); break;
      }
    }
    const auto accept = fresh.accept_file_offer(offer("t", c.offered, content));
    ASSERT_EQ(accept.payload["accepted"], true) << c.offered;
    ASSERT_TRUE(fresh.receive_file_chunk("t", content));
    EXPECT_EQ(fresh.finish_incoming_file("t").payload["saved_as"], c.saved_as) << c.offered;
    EXPECT_EQ(read_text(folder / c.saved_as), std::string(content.begin(), content.end()));
    for (const auto& [kind, name] : c.present) {
      const auto p = folder / name;
      switch (kind) {
        case Kind::pushed: EXPECT_EQ(read_text(p), std::string(content.begin(), content.end())) << name; break;
        case Kind::file: EXPECT_EQ(read_text(p), "ajeno") << name; break;
        case Kind::link: EXPECT_TRUE(std::filesystem::is_symlink(p)) << name; break;
        case Kind::folder: EXPECT_TRUE(std::filesystem::is_directory(p)) << name; break;
      }
    }
    EXPECT_EQ(read_text(victim), "ajeno");
  }
}

TEST_F(ReceiveTest, ARepeatedIdReplacesTheTransferAndKeepsItsPartialFile) {
  const auto content = pattern(10);
  transfers.accept_file_offer(offer("t", "uno.txt", content));
  transfers.accept_file_offer(offer("t", "dos.txt", content));
  EXPECT_TRUE(std::filesystem::exists(downloads() / "uno.txt.parcial"));
  push("t", content, 10);
  EXPECT_EQ(transfers.finish_incoming_file("t").payload["saved_as"], "dos.txt");
  EXPECT_EQ(transfers.finish_incoming_file("t").payload["reason"], "no hay ninguna transferencia con ese id");
}

TEST_F(ReceiveTest, UnusableNamesAndFoldersAreRefused) {
  log::CaptureSink logs;
  const auto content = pattern(1);
  auto r = transfers.accept_file_offer(offer("t", "con.txt", content));
  EXPECT_EQ(r.payload, (json::Value{{"accepted", false}, {"reason", "el nombre del archivo no es utilizable"}, {"transfer_id", "t"}}));
  EXPECT_TRUE(logs.contains("nombre de archivo rechazado"));

  TempDir other;
  std::ofstream(other / "descargas") << "un archivo donde iría la carpeta";
  FileTransfers blocked(other.path(), other / "descargas", pool.get_executor());
  EXPECT_EQ(blocked.accept_file_offer(offer("t", "a.txt", content)).payload["reason"], "el nombre del archivo no es utilizable");
  EXPECT_FALSE(blocked.has_incoming("t"));
}

// The download folder of the data directory is the owner's alone, whatever the umask; the
// user's own Downloads folder gets the usual rights, as the files received into it do.
TEST_F(ReceiveTest, TheDownloadFolderOfTheDataDirectoryIsTheOwnersAlone) {
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  const auto content = pattern(1);
  const mode_t old = ::umask(022);
  EXPECT_EQ(transfers.accept_file_offer(offer("t", "a.txt", content)).payload["accepted"], true);
  TempDir home;
  FileTransfers user(home / "data", home / "Downloads" / "Quelto", pool.get_executor());
  EXPECT_EQ(user.accept_file_offer(offer("u", "a.txt", content)).payload["accepted"], true);
  ::umask(old);
  EXPECT_EQ(mode_of(downloads()), 0700u);
  EXPECT_EQ(mode_of(home / "Downloads" / "Quelto"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
}

TEST_F(ReceiveTest, AChunkThatIsOnlyPartlyWrittenDropsTheTransfer) {
  // A file-size limit makes the write stop part-way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto content = pattern(10'000);
  transfers.accept_file_offer(offer("t", "grande.bin", content));
  rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = transfers.receive_file_chunk("t", content);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "escribiendo el chunk");
  EXPECT_FALSE(transfers.has_incoming("t"));
  EXPECT_FALSE(std::filesystem::exists(downloads() / "grande.bin.parcial"));
}

// ---------------------------------------------------------------- sending

class SendTest : public ::testing::Test {
 protected:
  std::filesystem::path make_file(const std::string& name, const std::vector<std::uint8_t>& content) {
    const auto p = files.path() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
  }
  Result<BulkMessage> offer_file(const std::string& id, const std::string& path) {
    return run(io, transfers.offer_local_file(id, path));
  }
  Result<std::vector<BulkItem>> pump(const std::string& id) { return run(io, transfers.pump_outgoing_file(id)); }
  Result<std::vector<BulkItem>> ack(const std::string& id) { return run(io, transfers.handle_file_ack(id)); }

  TempDir data;
  TempDir files;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  FileTransfers transfers{data.path(), data.path() / "descargas", pool.get_executor()};
};

TEST_F(SendTest, OffersNameSizeAndDigest) {
  const auto content = pattern(40'000);
  const auto path = make_file("datos.bin", content);
  auto o = offer_file("t", path.string());
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->type, "file.offer");
  EXPECT_EQ(o->payload, (json::Value{{"chunk_size", 16384}, {"hash", sha256_b64(content)}, {"name", "datos.bin"},
                                     {"purpose", "transfer"}, {"size", "40000"}, {"transfer_id", "t"}}));
  auto items = pump("t").value();
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].header.type, "file.chunk");
    EXPECT_EQ(items[i].header.payload["seq"], i);
    EXPECT_EQ(items[i].header.payload["offset"], std::to_string(i * 16384));
    sizes.push_back(items[i].bytes->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(items[3].header.payload, (json::Value{{"ok", true}, {"saved_as", "datos.bin"}, {"transfer_id", "t"}}));
  EXPECT_FALSE(transfers.has_outgoing("t"));
}

TEST_F(SendTest, AnEmptyFileCompletesWithoutChunks) {
  const auto path = make_file("vacio", {});
  auto o = offer_file("t", path.string()).value();
  EXPECT_EQ(o.payload["size"], "0");
  EXPECT_EQ(o.payload["hash"], "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  auto items = pump("t").value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].header.type, "file.complete");
}

TEST_F(SendTest, KeepsAtMostSixteenChunksInFlight) {
  const auto content = pattern(262'145);
  offer_file("t", make_file("f", content).string()).value();
  auto first = pump("t").value();
  ASSERT_EQ(first.size(), 16u);  // no file.complete yet
  EXPECT_EQ(first.back().header.payload["seq"], 15);
  EXPECT_TRUE(pump("t").value().empty());  // a second accept: the window is full
  auto next = ack("t").value();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].header.payload["seq"], 16);
  EXPECT_EQ(next[0].header.payload["offset"], "262144");
  EXPECT_EQ(next[0].bytes->size(), 1u);
  EXPECT_EQ(next[1].header.type, "file.complete");
  EXPECT_TRUE(ack("t").value().empty());  // after completion: nothing

  std::string received;
  for (auto& item : first) received.append(item.bytes->begin(), item.bytes->end());
  received.append(next[0].bytes->begin(), next[0].bytes->end());
  EXPECT_EQ(received, std::string(content.begin(), content.end()));
}

TEST_F(SendTest, ExactlySixteenChunksCompleteInOneCall) {
  offer_file("t", make_file("f", pattern(262'144)).string()).value();
  auto items = pump("t").value();
  ASSERT_EQ(items.size(), 17u);
  EXPECT_EQ(items[15].header.payload["offset"], "245760");
  EXPECT_EQ(items[16].header.type, "file.complete");
}

TEST_F(SendTest, RefusesWhatIsNotARegularFileOrIsMissing) {
  const auto fifo = files / "tubo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), files.path().string(), std::string("/dev/zero"),
                                 (files / "no-existe").string(), std::string()}) {
    auto o = offer_file("t", path);
    ASSERT_FALSE(o) << path;
    EXPECT_EQ(o.error().outermost(), "no se pudo abrir " + path);
    EXPECT_FALSE(transfers.has_outgoing("t"));
  }
}

TEST_F(SendTest, NeverSendsTheAgentsOwnFiles) {
  std::ofstream(data / "device.key") << "secreto";
  std::filesystem::create_symlink(data / "device.key", files / "enlace");
  for (const auto& path : {data / "device.key", files / "enlace", data / ".." / data.path().filename() / "device.key"}) {
    auto o = offer_file("t", path.string());
    ASSERT_FALSE(o) << path;
    EXPECT_EQ(o.error().outermost(), "no se pudo abrir " + path.string());
  }
  // The viewer's own received files may go back.
  std::filesystem::create_directories(data / "descargas");
  std::ofstream(data / "descargas" / "recibido.txt") << "hola";
  EXPECT_TRUE(offer_file("t", (data / "descargas" / "recibido.txt").string()));
}

TEST_F(SendTest, AFileThatShrinksIsCancelled) {
  const auto path = make_file("f", pattern(100'000));
  offer_file("t", path.string()).value();
  std::filesystem::resize_file(path, 20'000);
  auto r = pump("t");
  ASSERT_FALSE(r);
  EXPECT_FALSE(transfers.has_outgoing("t"));
}

TEST_F(SendTest, ReadsAtOffsetsBeyondFourGibibytesOfASparseFile) {
  const auto path = files / "disperso.bin";
  const std::uint64_t size = 5'000'000'000ULL + 100;
  {
    std::ofstream(path).put('x');
    std::filesystem::resize_file(path, size);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 100));
    f.write("cola", 4);
  }
  const std::uint64_t start = size - 20'000;
  ASSERT_TRUE(detail::start_outgoing_at(transfers, "t", path.string(), start));
  auto items = pump("t").value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].header.payload["offset"], std::to_string(start));
  EXPECT_EQ(items[1].header.payload["offset"], std::to_string(start + 16384));
  EXPECT_EQ(items[1].bytes->size(), 20'000u - 16384u);
  const auto& tail = *items[1].bytes;
  EXPECT_EQ(std::string(tail.end() - 100, tail.end() - 96), "cola");
  EXPECT_EQ(items[2].header.type, "file.complete");
}

TEST_F(SendTest, AFailureOnOneSideLeavesTheOtherSidesTransfer) {
  const auto content = pattern(10);
  const auto both = [&] {
    ASSERT_TRUE(offer_file("t", make_file("f", pattern(100'000)).string()));
    ASSERT_EQ(transfers.accept_file_offer(FileOffer{"t", "g", "10", sha256_b64(content), 16384, "", {}}).payload["accepted"], true);
  };
  both();
  transfers.cancel_outgoing("t");
  EXPECT_FALSE(transfers.has_outgoing("t"));
  EXPECT_TRUE(transfers.has_incoming("t"));
  EXPECT_TRUE(std::filesystem::exists(data / "descargas" / "g.parcial"));
  transfers.cancel_transfer("t");

  both();
  const auto too_long = pattern(11);
  ASSERT_FALSE(transfers.receive_file_chunk("t", too_long));
  EXPECT_FALSE(transfers.has_incoming("t"));
  EXPECT_TRUE(transfers.has_outgoing("t"));
  EXPECT_EQ(pump("t").value().size(), 8u);  // all 100000 bytes in 7 chunks, and the complete
}

TEST_F(SendTest, CancelDropsBothDirections) {
  offer_file("t", make_file("f", pattern(10)).string()).value();
  const auto content = pattern(10);
  transfers.accept_file_offer(FileOffer{"t", "g", "10", sha256_b64(content), 16384, "", {}});
  transfers.cancel_transfer("t");
  EXPECT_FALSE(transfers.has_outgoing("t"));
  EXPECT_FALSE(transfers.has_incoming("t"));
  EXPECT_FALSE(std::filesystem::exists(data / "descargas" / "g.parcial"));
  EXPECT_TRUE(pump("t").value().empty());
}

TEST(FileOfferReader, ReadsObjectAndArrayFormsAndRefusesBadOnes) {
  auto node = [](const char* text) { return json::parse(text).value(); };
  auto o = read_file_offer(node(R"({"transfer_id":"t","name":"a","size":"1","hash":"h","chunk_size":5,"x":1})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->purpose, "");
  EXPECT_FALSE(o->dest_path);
  EXPECT_TRUE(read_file_offer(node(R"(["t","a","1","h",5,"p",null])")));
  for (const char* bad : {R"({"transfer_id":"t","name":"a","size":1,"hash":"h","chunk_size":5})",
                          R"({"transfer_id":"t","name":"a","size":"1","hash":"h","chunk_size":-1})",
                          R"({"transfer_id":"t","name":"a","size":"1","hash":"h","chunk_size":1.5})",
                          R"({"transfer_id":"t","name":"a","size":"1","hash":"h","chunk_size":4294967296})",
                          R"({"transfer_id":"t","name":"a","size":"1","hash":"h","chunk_size":5,"purpose":null})",
                          R"({"transfer_id":"t","transfer_id":"u","name":"a","size":"1","hash":"h","chunk_size":5})",
                          R"({"name":"a","size":"1","hash":"h","chunk_size":5})", R"("texto")"}) {
    EXPECT_FALSE(read_file_offer(node(bad))) << bad;
  }
}

}  // namespace
}  // namespace quelto::agent::session
