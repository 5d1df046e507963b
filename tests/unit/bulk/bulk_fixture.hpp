#pragma once
// Shared pieces of the bulk-service tests: temporary folders, running a coroutine to its
// end, and a session stand-in that opens "frames" in the clear (kind byte, then payload)
// and records what would have been sent.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent/session/bulk.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quelto::agent::session::testing {

using quelto::testing::read_text;
using quelto::testing::TempDir;

// Runs the coroutine on `io` until it has finished and returns its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  auto future = boost::asio::co_spawn(io, std::move(coro), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  return future.get();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> json_frame(const json::Value& message) {
  std::vector<std::uint8_t> frame{1};
  const std::string text = message.dump();
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

inline std::vector<std::uint8_t> message_frame(std::string type, json::Value d) {
  return json_frame(json::Value{{"v", 1}, {"t", std::move(type)}, {"id", "m_x"}, {"ts", 0}, {"d", std::move(d)}});
}

inline std::vector<std::uint8_t> binary_frame(std::string type, json::Value d, std::span<const std::uint8_t> raw) {
  const std::string header = json::Value{{"t", std::move(type)}, {"d", std::move(d)}}.dump();
  std::vector<std::uint8_t> frame{2, static_cast<std::uint8_t>(header.size() >> 8), static_cast<std::uint8_t>(header.size())};
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), raw.begin(), raw.end());
  return frame;
}

class FakeSession final : public BulkSession {
 public:
  explicit FakeSession(boost::asio::io_context& io, std::filesystem::path data_dir)
      : terminal_output(std::make_shared<TerminalOutputQueue>(io.get_executor(), kTerminalOutputCapacity)),
        chunk_queue(std::make_shared<TunnelChunkQueue>(io.get_executor(), kTunnelChunkCapacity)),
        transfers(data_dir, data_dir / "descargas", pool.get_executor()),
        tunnel_registry(chunk_queue, io.get_executor(), TunnelOptions{std::chrono::milliseconds(500), std::chrono::milliseconds(300)}),
        terminal_table(TerminalContext{data_dir, "123456789", std::nullopt, terminal_output}) {}
  ~FakeSession() override {
    terminal_output->shut_down();
    chunk_queue->shut_down();
  }

  std::string_view id() const override { return "s1"; }
  bool authenticated() const override { return is_authenticated; }
  bool may_transfer_files() const override { return file_transfer; }
  bool may_tunnel() const override { return tunnels_allowed; }
  std::optional<crypto::CryptoResult<OpenedBulkFrame>> open_bulk_frame(std::span<const std::uint8_t> frame) override {
    if (!has_cipher) return std::nullopt;
    ++frames_opened;
    if (frame.empty()) return crypto::CryptoResult<OpenedBulkFrame>(crypto::fail(crypto::CryptoError::Kind::DecryptionFailed));
    return crypto::CryptoResult<OpenedBulkFrame>(OpenedBulkFrame{frame[0], {frame.begin() + 1, frame.end()}});
  }
  std::size_t max_message_size() const override { return limit; }
  boost::asio::awaitable<Status> send_bulk(BulkItem item) override {
    if (fail_sends_after && sent.size() >= *fail_sends_after) co_return fail("canal cerrado");
    sent.push_back(std::move(item));
    co_return Status{};
  }
  boost::asio::awaitable<Status> send_control(BulkMessage message) override {
    control.push_back(std::move(message));
    co_return Status{};
  }
  boost::asio::awaitable<void> end_session_failed(std::string reason) override {
    ended_with = std::move(reason);
    co_return;
  }
  FileTransfers& file_transfers() override { return transfers; }
  TunnelRegistry& tunnels() override { return tunnel_registry; }
  TerminalTable& terminals() override { return terminal_table; }

  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& item : sent) out.push_back(item.header.type);
    return out;
  }

  bool is_authenticated = true;
  bool file_transfer = true;
  bool tunnels_allowed = true;
  bool has_cipher = true;
  std::size_t limit = 262144;
  std::optional<std::size_t> fail_sends_after;
  int frames_opened = 0;
  std::vector<BulkItem> sent;
  std::vector<BulkMessage> control;
  std::optional<std::string> ended_with;

  boost::asio::thread_pool pool{2};
  std::shared_ptr<TerminalOutputQueue> terminal_output;
  std::shared_ptr<TunnelChunkQueue> chunk_queue;
  FileTransfers transfers;
  TunnelRegistry tunnel_registry;
  TerminalTable terminal_table;
};

}  // namespace quelto::agent::session::testing
