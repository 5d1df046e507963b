// File throughput through the bulk channel code: whole transfers driven through
// handle_bulk_frame with an in-memory session in place of the WebRTC channel, sealing
// included: the viewer's frames are sealed and opened with the bulk channel's keys, and
// every reply is enveloped and sealed. Receiving writes to a temporary folder (partial
// file, digest, rename); sending reads a file (digest, then chunks paced by acks).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "agent/session/bulk.hpp"
#include "agent/session/message.hpp"
#include "common/base64.hpp"
#include "crypto/frame.hpp"

namespace {

namespace asio = boost::asio;
using namespace quelto;
using namespace quelto::agent::session;

constexpr std::size_t kFileBytes = 64 << 20;
constexpr std::size_t kChunk = 16384;

class MemorySession final : public BulkSession {
 public:
  MemorySession(asio::io_context& io, const std::filesystem::path& dir)
      : output(std::make_shared<TerminalOutputQueue>(io.get_executor(), kTerminalOutputCapacity)),
        chunks(std::make_shared<TunnelChunkQueue>(io.get_executor(), kTunnelChunkCapacity)),
        transfers(dir, dir / "descargas", pool.get_executor()),
        registry(chunks, io.get_executor()),
        table(TerminalContext{dir, "v", std::nullopt, output}) {}

  std::string_view id() const override { return "bench"; }
  bool authenticated() const override { return true; }
  bool may_transfer_files() const override { return true; }
  bool may_tunnel() const override { return true; }
  std::optional<crypto::CryptoResult<OpenedBulkFrame>> open_bulk_frame(std::span<const std::uint8_t> frame) override {
    auto opened = crypto::open_frame(host_receive, frame);
    if (!opened) return crypto::CryptoResult<OpenedBulkFrame>(crypto::fail(opened.error()));
    return crypto::CryptoResult<OpenedBulkFrame>(OpenedBulkFrame{opened->kind_byte, std::move(opened->payload)});
  }
  std::size_t max_message_size() const override { return 262144; }
  asio::awaitable<Status> send_bulk(BulkItem item) override {
    const std::string text = json::write(build_envelope(item.header.type, item.header.payload)).value();
    auto frame = item.bytes ? crypto::seal_binary_message(host_send, text, *item.bytes)
                            : crypto::seal_frame(host_send, crypto::PayloadKind::json, text);
    if (!frame) std::abort();
    wire_bytes += frame->size();
    sent.push_back(std::move(item));
    co_return Status{};
  }
  // What the viewer sends: the message sealed with the viewer's side of the bulk keys.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain) {
    return crypto::seal_frame(viewer_send, static_cast<crypto::PayloadKind>(plain[0]), plain.subspan(1)).value();
  }
  asio::awaitable<Status> send_control(BulkMessage) override { co_return Status{}; }
  asio::awaitable<void> end_session_failed(std::string) override { co_return; }
  FileTransfers& file_transfers() override { return transfers; }
  TunnelRegistry& tunnels() override { return registry; }
  TerminalTable& terminals() override { return table; }

  static constexpr std::array<std::uint8_t, 32> kRoot{7};
  crypto::DirectionState viewer_send{crypto::Direction::viewer_to_host, kRoot, crypto::ChannelKind::bulk};
  crypto::DirectionState host_receive{crypto::Direction::viewer_to_host, kRoot, crypto::ChannelKind::bulk};
  crypto::DirectionState host_send{crypto::Direction::host_to_viewer, kRoot, crypto::ChannelKind::bulk};
  std::size_t wire_bytes = 0;
  std::vector<BulkItem> sent;
  asio::thread_pool pool{1};
  std::shared_ptr<TerminalOutputQueue> output;
  std::shared_ptr<TunnelChunkQueue> chunks;
  FileTransfers transfers;
  TunnelRegistry registry;
  TerminalTable table;
};

std::vector<std::uint8_t> json_frame(const json::Value& d, std::string_view type) {
  const std::string text = json::write(json::Value{{"d", d}, {"t", type}}).value();
  std::vector<std::uint8_t> frame{1};
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

std::vector<std::uint8_t> chunk_frame(const std::string& header, std::span<const std::uint8_t> raw) {
  std::vector<std::uint8_t> frame{2, static_cast<std::uint8_t>(header.size() >> 8), static_cast<std::uint8_t>(header.size())};
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), raw.begin(), raw.end());
  return frame;
}

void handle(asio::io_context& io, MemorySession& s, const std::vector<std::uint8_t>& plain) {
  const auto frame = s.seal(plain);
  auto done = asio::co_spawn(io, handle_bulk_frame(s, frame), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  if (!done.get()) std::abort();
}

std::filesystem::path bench_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("quelto-bench-bulk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_ReceiveFile(benchmark::State& state) {
  const auto dir = bench_dir();
  std::vector<std::uint8_t> content(kFileBytes);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), content.data(), content.size());
  const std::string hash = base64::encode(digest);
  const std::string header = json::write(json::Value{{"d", {{"transfer_id", "t"}}}, {"t", "file.chunk"}}).value();
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < content.size(); at += kChunk) frames.push_back(chunk_frame(header, std::span(content).subspan(at, kChunk)));
  asio::io_context io;
  for (auto _ : state) {
    MemorySession s(io, dir);
    handle(io, s, json_frame({{"transfer_id", "t"}, {"name", "recibido.bin"}, {"size", std::to_string(kFileBytes)},
                              {"hash", hash}, {"chunk_size", kChunk}}, "file.offer"));
    for (const auto& f : frames) handle(io, s, f);
    handle(io, s, json_frame({{"transfer_id", "t"}}, "file.complete"));
    if (s.sent.back().header.payload["ok"] != true) std::abort();
    std::filesystem::remove_all(dir / "descargas");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  std::filesystem::remove_all(dir);
}

void BM_SendFile(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto path = dir / "origen.bin";
  {
    std::vector<char> content(kFileBytes, 'k');
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  asio::io_context io;
  const auto ack = json_frame({{"transfer_id", "t"}}, "file.ack");
  for (auto _ : state) {
    MemorySession s(io, dir / "datos");
    handle(io, s, json_frame({{"transfer_id", "t"}, {"path", path.string()}}, "file.request"));
    handle(io, s, json_frame({{"transfer_id", "t"}, {"accepted", true}}, "file.accept"));
    while (s.sent.back().header.type != "file.complete") handle(io, s, ack);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ReceiveFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SendFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
