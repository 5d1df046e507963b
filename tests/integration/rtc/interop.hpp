#pragma once
// Runs the agent's WebRTC link against an independent peer: viewer.py on aiortc, a child
// process that talks to us over a JSON-lines socket on 127.0.0.1. Everything on our side
// runs on one io_context thread; the link's events are recorded as they come, the agent's
// candidates go to the viewer, and the viewer's reports wait until asked for. Shared by the
// integration test and the benchmark.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/rtc/rtc.hpp"

extern char** environ;

namespace quelto::agent::rtc::interop {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A failed step ends the scenario (gtest's ASSERT cannot return from a coroutine).
inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The bytes both sides generate for message `seed` (see pattern() in viewer.py).
inline std::vector<std::uint8_t> pattern(std::size_t seed, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t j = 0; j < size; ++j) out[j] = static_cast<std::uint8_t>((seed + j) % 251);
  return out;
}

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// How long a scenario waits for what the viewer does before it gives up: the viewer is
// Python, slow under sanitizers on a busy machine, and a wait proves only that it happens.
inline constexpr std::chrono::milliseconds kPeerWait = std::chrono::seconds(60);

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls until `done()` holds; false when `limit` passed first. (Predicates capture by
// reference: GCC 12 corrupts lambdas with owning captures built inside co_await.)
template <class Done>
asio::awaitable<bool> wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

// The viewer process and its report socket.
class Viewer {
 public:
  Viewer(asio::io_context& io, const std::string& script)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), socket_(io) {
    const std::string port = std::to_string(acceptor_.local_endpoint().port());
    const char* python = "/usr/bin/python3";
    char* argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()), const_cast<char*>(port.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, python, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("no viewer");
  }

  ~Viewer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  asio::awaitable<void> connect() {
    socket_ = co_await acceptor_.async_accept(asio::use_awaitable);
    socket_.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(socket_.get_executor(), read_reports(), asio::detached);
  }

  void send(const Json& command) {
    const std::string line = command.dump() + "\n";
    asio::write(socket_, asio::buffer(line));
  }

  // The next report of this type (earlier ones of other types stay for later calls).
  asio::awaitable<Json> next(std::string_view type, std::chrono::milliseconds limit = kPeerWait) {
    std::optional<Json> found;
    co_await wait_until([&] { return (found = take(type)).has_value() || ended_; }, limit);
    if (!found) found = take(type);
    if (auto error = take("error")) throw std::runtime_error("viewer: " + (*error)["text"].get<std::string>());
    require(found.has_value(), "the viewer sent no " + std::string(type));
    co_return std::move(*found);
  }

  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& report : reports_) n += report["t"] == type;
    return n;
  }

  std::optional<Json> take(std::string_view type) {
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      if ((*it)["t"] == type) {
        Json found = std::move(*it);
        reports_.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }

  // Closes the socket and waits for the process; its exit status, or -1 if it would not end.
  asio::awaitable<int> finish(std::chrono::milliseconds limit = kPeerWait) {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    int status = -1;
    co_await wait_until(
        [&] {
          int raw = 0;
          if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          pid_ = -1;
          return true;
        },
        limit);
    co_return status;
  }

 private:
  asio::awaitable<void> read_reports() {
    asio::streambuf buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket_, buffer, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      reports_.push_back(Json::parse(line));
    }
    ended_ = true;
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  pid_t pid_ = -1;
  std::deque<Json> reports_;
  bool ended_ = false;
};

// What the link reported, in order.
struct LinkRecord {
  std::vector<std::string> openings;  // channel labels, then "all"
  std::array<std::vector<std::vector<std::uint8_t>>, 3> messages;
  std::array<std::uint64_t, 3> bytes{};  // counted even when messages are not kept
  std::vector<IceConnectionState> ice;
  std::vector<std::string> down;
  std::vector<KeyframeRequest> keyframes;
  std::size_t candidates = 0;
  bool keep_messages = true;
  bool paused = false;  // the session stops reading its queue

  bool all_open() const { return !openings.empty() && openings.back() == "all"; }
  std::vector<std::vector<std::uint8_t>>& on(ChannelKind kind) { return messages[static_cast<std::size_t>(kind)]; }
};

// One agent link and one viewer, connected.
class Session {
 public:
  Session(asio::io_context& io, PeerFactory& factory, const std::string& script, std::size_t queue_capacity = 64)
      : io_(io),
        factory_(factory),
        viewer(io, script),
        events(std::make_shared<RtcEventQueue>(io.get_executor(), queue_capacity)) {}

  // Offer, answer and trickle until all three channels are open on both sides. The viewer
  // advertises `viewer_limit` as its message size limit.
  asio::awaitable<void> connect(std::size_t viewer_limit = std::size_t{2} << 20) {
    co_await viewer.connect();
    PeerConfig config{.session_id = "s-interop", .ice_servers = {}, .events = events};
    auto created = co_await factory_.create_peer(std::move(config));
    require(created.has_value(), "create_peer: " + (created ? std::string() : created.error().to_string()));
    link = std::move(*created);
    asio::co_spawn(io_, pump_events(), asio::detached);
    offered_at = std::chrono::steady_clock::now();
    co_await negotiate(viewer_limit);
    const bool open = co_await wait_until([&] { return record.all_open() && viewer.count("open") >= 3; }, kPeerWait);
    require(open, "the channels did not open");
    opened_at = std::chrono::steady_clock::now();
  }

  // One offer/answer round.
  asio::awaitable<void> negotiate(std::size_t viewer_limit = std::size_t{2} << 20) {
    auto offer = co_await link->create_offer();
    require(offer.has_value(), "create_offer: " + (offer ? std::string() : offer.error().to_string()));
    last_offer = *offer;
    auto set = co_await link->set_local_description(*offer);
    require(set.has_value(), "set_local_description: " + (set ? std::string() : set.error().to_string()));
    viewer.send({{"t", "offer"}, {"sdp", *offer}, {"max_message_size", viewer_limit}});
    offer_sent_ = true;
    flush_candidates();
    Json answer = co_await viewer.next("answer");
    last_answer = answer["sdp"].get<std::string>();
    auto applied = co_await link->set_remote_description(last_answer);
    require(applied.has_value(), "set_remote_description: " + (applied ? std::string() : applied.error().to_string()));
  }

  asio::awaitable<void> close() {
    co_await link->close();
    viewer.send({{"t", "close"}});
    co_await viewer.next("closed");
  }

  ~Session() { events->close(); }

 private:
  asio::io_context& io_;
  PeerFactory& factory_;
  bool offer_sent_ = false;
  std::vector<Json> held_candidates_;

 public:
  Viewer viewer;
  std::shared_ptr<RtcEventQueue> events;
  std::shared_ptr<PeerLink> link;
  LinkRecord record;
  std::chrono::steady_clock::time_point offered_at;
  std::chrono::steady_clock::time_point opened_at;
  std::string last_offer;
  std::string last_answer;

 private:
  asio::awaitable<void> pump_events() {
    for (;;) {
      while (record.paused) co_await sleep_for(1ms);
      auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::visit([this](auto& e) { note(e); }, event);
    }
  }

  void note(LocalCandidate& e) {
    ++record.candidates;
    // Only the loopback candidates: nothing of this test may leave 127.0.0.1.
    if (e.candidate.find(" 127.0.0.1 ") == std::string::npos) return;
    held_candidates_.push_back({{"t", "candidate"},
                                {"candidate", e.candidate},
                                {"sdp_mid", e.sdp_mid ? Json(*e.sdp_mid) : Json()},
                                {"sdp_mline_index", e.sdp_mline_index ? Json(*e.sdp_mline_index) : Json()}});
    if (offer_sent_) flush_candidates();
  }
  void note(ChannelOpen& e) { record.openings.emplace_back(channel_label(e.kind)); }
  void note(ChannelsOpen&) { record.openings.emplace_back("all"); }
  void note(ChannelMessage& e) {

    record.bytes[static_cast<std::size_t>(e.kind)] += e.bytes.size();
    if (record.keep_messages) record.on(e.kind).push_back(std::move(e.bytes));
  }
  void note(IceState& e) { record.ice.push_back(e.state); }
  void note(TransportDown& e) { record.down.push_back(e.reason); }
  void note(KeyframeRequest& e) { record.keyframes.push_back(e); }

  // The viewer takes candidates only after it has the offer.
  void flush_candidates() {
    for (const auto& candidate : held_candidates_) viewer.send(candidate);
    held_candidates_.clear();
  }
};

// Runs a scenario on `io` to its end; rethrows what failed in it.
inline void run_scenario(asio::io_context& io, std::function<asio::awaitable<void>()> scenario,
                         std::chrono::seconds limit = 150s) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, scenario(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  require(done, "the scenario did not finish in time");
}

}  // namespace quelto::agent::rtc::interop
