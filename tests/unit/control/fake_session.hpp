#pragma once
// A session for the control handler's tests: frames "open" to themselves, and every
// effect on the session is recorded.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <memory>

#include "agent/input/windows.hpp"
#include "agent/session/control.hpp"

namespace quelto::agent::session::testing {

class FakeSession final : public ControlSession {
 public:
  explicit FakeSession(const MonotonicClock& clock) : metrics_(clock.now()) {}

  std::string_view session_id() const override { return "s-1"; }
  std::string_view viewer_device_id() const override { return "123456789"; }
  std::optional<Grants> authenticated_grants() const override { return grants; }

  std::optional<Result<std::vector<std::uint8_t>>> open_control_frame(std::span<const std::uint8_t> frame) override {
    if (!has_cipher) return std::nullopt;
    if (frame_error) return Result<std::vector<std::uint8_t>>(std::unexpected(Error(*frame_error)));
    return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(frame.begin(), frame.end()));
  }
  boost::asio::awaitable<Status> send_control(json::Value message) override {
    if (send_error) co_return std::unexpected(Error(*send_error));
    sent.push_back(std::move(message));
    co_return Status{};
  }
  boost::asio::awaitable<void> end_session(EndRequest request) override {
    ended.push_back(std::move(request));
    co_return;
  }
  boost::asio::awaitable<void> focus_display(std::string display_id) override {
    if (video_running) video.push_back("focus " + display_id);
    co_return;
  }
  boost::asio::awaitable<void> set_bitrate(std::uint32_t kbps) override {
    if (video_running) video.push_back("bitrate " + std::to_string(kbps));
    co_return;
  }
  boost::asio::awaitable<void> set_fps(std::uint32_t fps) override {
    if (video_running) video.push_back("fps " + std::to_string(fps));
    co_return;
  }

  Result<std::uint32_t> open_terminal(const control::TermOpen& request) override {
    if (request.shell == "no-such-shell") return std::unexpected(Error("no se encontró el programa"));
    terminals[request.term_id] = next_pid;
    opened.push_back(request);
    return next_pid++;
  }
  std::optional<Status> write_terminal(std::string_view term_id, std::span<const std::uint8_t> bytes) override {
    if (!terminals.contains(std::string(term_id))) return std::nullopt;
    if (terminal_write_error) return Status(std::unexpected(Error(*terminal_write_error)));
    terminal_input[std::string(term_id)].append(bytes.begin(), bytes.end());
    return Status{};
  }
  void resize_terminal(std::string_view term_id, std::uint16_t cols, std::uint16_t rows) override {
    if (terminals.contains(std::string(term_id))) resized.push_back(std::string(term_id) + " " + std::to_string(cols) + "x" + std::to_string(rows));
  }
  void close_terminal(std::string_view term_id) override { terminals.erase(std::string(term_id)); }

  input::InputInjector* injector() override { return injector_.get(); }
  ClipboardState& clipboard() override { return clipboard_; }
  SessionMetrics& metrics() override { return metrics_; }
  std::optional<PendingPing>& pending_ping() override { return pending_; }
  VideoCounters take_video_counters() override { return std::exchange(counters, VideoCounters{0, 0, counters.frames_dropped, counters.width, counters.height, counters.hardware}); }

  void install_injector(platform::InputSystem& input, platform::SessionControl& control) {
    injector_ = std::make_unique<input::WindowsInjector>(input, control);
  }

  // Script
  std::optional<Grants> grants = Grants{true, true, true};
  bool has_cipher = true;
  std::optional<std::string> frame_error;
  std::optional<std::string> send_error;
  std::optional<std::string> terminal_write_error;
  bool video_running = true;
  VideoCounters counters;

  // Record
  std::vector<json::Value> sent;
  std::vector<EndRequest> ended;
  std::vector<std::string> video;
  std::map<std::string, std::uint32_t> terminals;
  std::vector<control::TermOpen> opened;
  std::map<std::string, std::string> terminal_input;
  std::vector<std::string> resized;

 private:
  std::uint32_t next_pid = 100;
  std::unique_ptr<input::InputInjector> injector_;
  ClipboardState clipboard_;
  SessionMetrics metrics_;
  std::optional<PendingPing> pending_;
};

// Runs one coroutine to its end on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context context;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

inline std::vector<std::uint8_t> frame(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace quelto::agent::session::testing
