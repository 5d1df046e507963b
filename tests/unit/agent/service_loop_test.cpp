#include "agent/service_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>

#include "agent/loop_select.hpp"
#include "agent/session/admission.hpp"
#include "agent/signaling_events.hpp"
#include "common/log.hpp"
#include "platform/files.hpp"
#include "coro_test_util.hpp"
#include "loop_world.hpp"
#include "virtual_time.hpp"
#include "signaling/envelope.hpp"

namespace quelto::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signaling::Envelope;
using signaling::SignalingEvent;
using testing::run_coroutine;

using testing::LoopWorld;
using testing::VirtualTime;

SignalingEvent registered(std::string id, bool assigned) {
  signaling::IceServer stun;
  stun.urls = {"stun:127.0.0.1:3478"};
  SignalingEvent::Registered event;
  event.device_id = std::move(id);
  event.ice_servers = {stun};
  event.assigned = assigned;
  return SignalingEvent{std::move(event)};
}
SignalingEvent message(std::string type, json::Value payload = json::Value::object()) {
  SignalingEvent event{SignalingEvent::Message{signaling::make_envelope(std::move(type), std::move(payload))}};
  return event;
}
// An envelope with only what the agent reads of a delivered one, for tests that send
// thousands: a message id and a time would cost more than the handling.
Envelope delivered(std::string type, json::Value payload, std::optional<std::string> from = std::nullopt) {
  Envelope envelope;
  envelope.t = std::move(type);
  envelope.from = std::move(from);
  envelope.d = std::move(payload);
  return envelope;
}
SignalingEvent disconnected(std::string reason) {
  SignalingEvent event{SignalingEvent::Disconnected{std::move(reason)}};
  return event;
}

// A log line's fields as "name=value" joined by blanks.
std::string fields_of(const log::Record& record) {
  std::string line;
  for (const auto& f : record.fields) line += (line.empty() ? "" : " ") + f.name + "=" + f.value;
  return line;
}
// The lines one message of the signaling warnings may cost in a period in which it was
// given `repeats` warnings: its whole lines; a count for each kind that held a place (one
// kept from the period before, or given one in it, at most one per whole line); the count
// of the kinds without a place; and a count for every thousand repeats.
constexpr std::size_t lines_a_period_at_most(std::size_t repeats) {
  using session::RepeatedWarnings;
  constexpr std::size_t kWhole = RepeatedWarnings::kWholeLinesPerPeriod;
  return kWhole + (kWhole + kWhole) + 1 + repeats / RepeatedWarnings::kSummaryEvery;
}
// Shown as well as checked: what a period costs is the point of these tests.
void expect_lines_within(const char* name, int period, std::size_t lines, std::size_t bound) {
  std::cout << "[          ] " << name << ", period " << period << ": " << lines << " lines (at most " << bound
            << ")\n";
  EXPECT_LE(lines, bound) << name << ", period " << period;
}
// The repeats a summed-up line stands for: its count, or one for a whole line.
std::uint64_t repeats_of(const std::string& line) {
  const auto at = line.find("repeticiones=");
  return at == std::string::npos ? 1 : std::stoull(line.substr(at + 13));
}
// A connection request from `viewer`, as the admission reads it.
Envelope request_from(std::string viewer) {
  return delivered(
      "connect_request",
      json::Value{{"session_id", "s1"}, {"viewer_public_key", "AAAA"}, {"viewer_name", "Ana"}, {"mode", "attended"}},
      std::move(viewer));
}
// A server error of code "C<kind>" with `text`; kind `new_kind` is the code "REAL", "caído".
Envelope server_error_of(int kind, int new_kind, const std::string& text) {
  if (kind == new_kind) return delivered("error", json::Value{{"code", "REAL"}, {"message", "caído"}});
  return delivered("error", json::Value{{"code", "C" + std::to_string(kind)}, {"message", text}});
}
// Viewers 0 to `count` - 1 locked out a second ago, as three failed proofs leave each.
void lock_out(crypto::LockoutRegistry& lockout, const ManualWallClock& wall, int count,
              const std::function<std::string(int)>& viewer) {
  for (int kind = 0; kind < count; ++kind) {
    for (int i = 0; i < 3; ++i) crypto::record_failed_attempt(lockout, viewer(kind), wall.now_unix_ms() - 1000);
  }
}
class ServiceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_.clear(); }

  // Queues the events, in order, before the loop starts.
  void post(std::vector<SignalingEvent> events) {
    run_coroutine(io_, [&]() -> asio::awaitable<void> {
      for (auto& event : events) co_await world_.events.send(std::move(event));
    }());
  }

  void run(const ServiceWork& work, std::uint64_t seed = 1) {
    SeededRandom draw(seed);
    run_coroutine(io_, run_service_loop(*world_.state, work, LoopSeams{.clock = time_.clock, .draw = draw, .alarm = time_.alarm()}));
  }

  // A session with its four queues in the loop's slots; returns the notices' sender.
  signaling::QueueSender<SessionNotice> install_session() {
    auto& slots = world_.state->session;
    slots.current = std::make_unique<Session>();
    auto [rtc_sender, rtc] = signaling::make_queue<RtcEvent>(io_.get_executor(), 64);
    auto [notice_sender, notices] = signaling::make_queue<SessionNotice>(io_.get_executor(), 32);
    auto [terminal_sender, terminal] = signaling::make_queue<TerminalOutput>(io_.get_executor(), 256);
    auto [tunnel_sender, tunnel] = signaling::make_queue<TunnelChunk>(io_.get_executor(), 256);
    slots.rtc_events.emplace(std::move(rtc));
    slots.notices.emplace(std::move(notices));
    slots.terminal_output.emplace(std::move(terminal));
    slots.tunnel_data.emplace(std::move(tunnel));
    senders_ = {std::move(rtc_sender), std::move(terminal_sender), std::move(tunnel_sender)};
    return std::move(notice_sender);
  }

  // One period of signaling messages, one for each of `kinds`, each routed as the loop
  // routes it, the period ended as a housekeeping tick ends it. Returns the lines of
  // `message` as "name=value" text, checked against the stated bound and for every message
  // being in some line, and counts each whole line in `whole` by its first field.
  std::vector<std::string> period_through_routing(LoopWorld& world, const ServiceWork& work, const std::string& name,
                                                  int period, const char* message, const std::vector<int>& kinds,
                                                  const std::function<Envelope(int kind)>& envelope,
                                                  std::map<std::string, int>& whole) {
    run_coroutine(io_, [&]() -> asio::awaitable<void> {
      for (const int kind : kinds) {
        Envelope delivered = envelope(kind);
        EXPECT_TRUE(co_await handle_signal_message(*world.state, work, delivered));
        world.sent();  // the refusals
      }
    }());
    world.state->warnings.end_period();
    std::vector<std::string> lines;
    std::uint64_t told = 0;
    for (const auto& record : logs_.records()) {
      if (record.message != message) continue;
      const std::string& line = lines.emplace_back(fields_of(record));
      told += repeats_of(line);
      if (line.find("repeticiones=") == std::string::npos) ++whole[line.substr(0, line.find(' '))];
    }
    logs_.clear();
    expect_lines_within(name.c_str(), period, lines.size(), lines_a_period_at_most(kinds.size()));
    EXPECT_EQ(told, kinds.size()) << "period " << period << ": every message is in some line";
    return lines;
  }

  // The loop's work with the real admission, on a wall clock of the test's.
  ServiceWork with_admission() {
    runtime_.wall = &wall_;
    ServiceWork work;
    work.connect_request = [this](ServiceState& state, Envelope& envelope) {
      return session::handle_connect_request(state, runtime_, envelope);
    };
    return work;
  }

  bool has_session() const {
    const auto& s = world_.state->session;
    return s.current || s.rtc_events || s.notices || s.terminal_output || s.tunnel_data;
  }

  asio::io_context io_;
  ManualMonotonicClock warnings_clock_;  // the loop's own runs on virtual time
  LoopWorld world_{io_.get_executor(), std::nullopt, warnings_clock_};
  const fs::path dir_ = world_.dir();
  VirtualTime time_;
  ManualWallClock wall_;
  session::SessionRuntime runtime_;
  struct {
    signaling::QueueSender<RtcEvent> rtc;
    signaling::QueueSender<TerminalOutput> terminal;
    signaling::QueueSender<TunnelChunk> tunnel;
  } senders_;
  log::CaptureSink logs_;
};

TEST_F(ServiceLoopTest, RegistrationStoresTheIdPrintsANewOneAndTakesTheIceServers) {
  std::size_t ice_servers_seen = 0;
  ServiceWork work;
  work.wol_request = [&](ServiceState& state, Envelope&) -> asio::awaitable<Status> {
    ice_servers_seen = state.ice_servers.size();
    co_return Status{};
  };
  post({registered("123456789", true), message("wol_request"), disconnected("el servidor cerró")});
  run(work);
  EXPECT_EQ(world_.console.str(), "  Tu ID de equipo:  123 456 789\n\n");
  EXPECT_EQ(world_.identity->device_id, "123456789");
  EXPECT_EQ(*platform::read_file(dir_ / "device_id"), "123456789");
  EXPECT_EQ(ice_servers_seen, 1u);
  EXPECT_TRUE(world_.state->ice_servers.empty()) << "the list lives only as long as the run";
  EXPECT_NE(logs_.text().find("INFO quelto_agent: desconectado del signaling motivo=el servidor cerró"), std::string::npos);
  EXPECT_FALSE(world_.state->signal_events) << "the loop drops the events queue when it ends";
}

TEST_F(ServiceLoopTest, AConfirmedIdWritesAndPrintsNothing) {
  world_.identity->device_id = "123456789";
  post({registered("123456789", false), disconnected("x")});
  run(ServiceWork{});
  EXPECT_EQ(world_.console.str(), "");
  EXPECT_FALSE(fs::exists(dir_ / "device_id"));
}

TEST_F(ServiceLoopTest, AnIdThatCannotBeSavedIsLoggedAndStillShown) {
  const fs::path blocker = dir_ / "archivo";
  ASSERT_TRUE(platform::write_file_atomic(blocker, std::string_view("x")));
  world_.identity->data_dir = blocker / "datos";
  post({registered("987654321", true), disconnected("x")});
  run(ServiceWork{});
  EXPECT_EQ(world_.console.str(), "  Tu ID de equipo:  987 654 321\n\n");
  EXPECT_NE(logs_.text().find("ERROR quelto_agent: no se pudo guardar el device ID error="), std::string::npos);
  EXPECT_FALSE(world_.identity->device_id);
}

TEST_F(ServiceLoopTest, MessagesAreRoutedByType) {
  std::vector<std::string> routed;
  ServiceWork work;
  work.connect_request = [&](ServiceState&, Envelope& e) -> asio::awaitable<Status> {
    routed.push_back("admission:" + e.t);
    co_return fail("pedido ilegible");
  };
  work.wol_request = [&](ServiceState&, Envelope& e) -> asio::awaitable<Status> {
    routed.push_back("wol:" + e.t);
    co_return Status{};
  };
  work.session_signal = [&](ServiceState&, Envelope& e) -> asio::awaitable<Status> {
    routed.push_back("session:" + e.t);
    co_return Status{};
  };
  post({registered("123456789", false), message("answer"), message("connect_request"), message("wol_request"),
        message("error", json::Value{{"code", "RATE"}, {"message", "despacio"}}), message("error", json::Value{{"code", 5}}),
        disconnected("x")});
  run(work);
  EXPECT_EQ(routed, (std::vector<std::string>{"admission:connect_request", "wol:wol_request"}))
      << "without a session, other types are dropped";
  const std::string text = logs_.text();
  EXPECT_NE(text.find("WARN quelto_agent: error procesando un mensaje error=pedido ilegible"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN quelto_agent: el servidor informó un error code=RATE message=despacio"), std::string::npos);
  EXPECT_EQ(logs_.records().size(), 4u) << text;  // the two errors, the unreadable error payload, the end
}

// Each housekeeping tick ends a period of the signaling warnings: the counts so far are
// written. A kind that comes back after a quiet period is still counted; one that comes back
// after a day of silence is written whole again.
TEST_F(ServiceLoopTest, RepeatedMessageErrorsAreCountedAcrossQuietPeriodsAndWrittenWholeAfterADaysSilence) {
  constexpr int kFlood = 2500;
  int requests = 0;
  int ticks = 0;
  ServiceWork work;
  // Each request brings the next (the events queue holds 64), so the loop never waits and
  // the whole flood comes before the tick at 5 s; after it an unreadable server error.
  work.connect_request = [&](ServiceState&, Envelope&) -> asio::awaitable<Status> {
    const int n = requests++;
    if (n + 1 <= kFlood) {
      SignalingEvent next = n + 1 < kFlood ? message("connect_request") : message("error", json::Value{{"code", 5}});
      co_await world_.events.send(std::move(next));
    }
    co_return fail("pedido ilegible " + std::to_string(n));
  };
  work.housekeeping = [&](ServiceState&) -> asio::awaitable<void> {
    // At 10 s the flood's kind has been quiet for a whole period: one more request. At 15 s,
    // after a day for the warnings, one more; then the end.
    ++ticks;
    if (ticks == 4) warnings_clock_.advance(session::RepeatedWarnings::kForgottenAfter);
    if (ticks >= 3 && ticks <= 5) {
      SignalingEvent next = ticks < 5 ? message("connect_request") : disconnected("fin");
      co_await world_.events.send(std::move(next));
    }
  };
  post({message("connect_request")});
  run(work, 3);

  std::vector<std::string> whole;
  std::uint64_t counted = 0;
  std::size_t count_lines = 0;
  std::size_t counted_with_others = 0;
  for (const auto& record : logs_.records()) {
    if (record.message != "error procesando un mensaje") continue;
    ASSERT_FALSE(record.fields.empty());
    if (record.fields[0].name == "error") {
      EXPECT_EQ(record.fields.size(), 1u);
      whole.push_back(record.fields[0].value.substr(0, record.fields[0].value.find(':')));
      continue;
    }
    // The flood's counts are under its kind; the request after the quiet period is counted
    // with the kinds that hold no place, its kind having given its place up in that period.
    const std::string line = fields_of(record);
    if (line == "repeticiones=1") {
      ++counted_with_others;
    } else {
      EXPECT_TRUE(line.starts_with("tipo=connect_request repeticiones=")) << line;
      ++count_lines;
    }
    const auto repeats = repeats_of(line);
    EXPECT_LE(repeats, 1000u);
    EXPECT_LT(whole.size(), 3u) << "every count is written before the day of silence ends";
    counted += repeats;
  }
  EXPECT_EQ(whole, (std::vector<std::string>{"pedido ilegible 0", "invalid type", "pedido ilegible 2501"}))
      << "the first of each kind, and the first after a day of silence";
  EXPECT_EQ(counted, std::uint64_t{kFlood}) << "the flood's repeats and the request after the quiet period";
  EXPECT_GE(count_lines, 3u);
  EXPECT_LE(count_lines, 4u);
  EXPECT_EQ(counted_with_others, 1u);
}

// Any registered party can send "error" through the server, as often as it likes: each code
// is a kind of its own, and a text that differs from the last one written for its code is
// written again.
class ServerErrorTest : public ServiceLoopTest {
 protected:
  void server_error(const std::string& code, const std::string& text) {
    auto envelope = signaling::make_envelope("error", json::Value{{"code", code}, {"message", text}});
    ASSERT_TRUE(run_coroutine(io_, handle_signal_message(*world_.state, ServiceWork{}, envelope)));
  }
  // `count` of them, handed on one after the other as the loop does.
  void server_errors(int count, const std::function<std::pair<std::string, std::string>(int)>& error) {
    run_coroutine(io_, [&]() -> asio::awaitable<void> {
      const ServiceWork work;
      for (int i = 0; i < count; ++i) {
        auto [code, text] = error(i);
        Envelope envelope = delivered("error", json::Value{{"code", std::move(code)}, {"message", std::move(text)}});
        EXPECT_TRUE(co_await handle_signal_message(*world_.state, work, envelope));
      }
    }());
  }
  // The fields of every "el servidor informó un error" line since the last call, as
  // "name=value" joined by blanks.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& record : logs_.records()) {
      if (record.message == "el servidor informó un error") out.push_back(fields_of(record));
    }
    logs_.clear();
    return out;
  }
};

TEST_F(ServerErrorTest, EachCodeIsSummedUpOnItsOwnAndADifferentTextIsWrittenAgain) {
  const std::pair<std::string, std::string> errors[] = {
      {"RATE", "despacio"},     {"AUTH", "firma"}, {"RATE", "despacio"},     {"RATE", "despacio"},
      {"RATE", "más despacio"}, {"AUTH", "firma"}, {"RATE", "más despacio"}, {"RATE", "despacio"}};
  for (const auto& [code, text] : errors) server_error(code, text);
  world_.state->warnings.end_period();
  EXPECT_EQ(written(), (std::vector<std::string>{"code=RATE message=despacio", "code=AUTH message=firma",
                                                 "code=RATE message=más despacio", "code=RATE message=despacio",
                                                 "code=RATE repeticiones=3", "code=AUTH repeticiones=1"}));
}

TEST_F(ServerErrorTest, AFloodOfCodesOrTextsCostsAFewDozenLinesAPeriodAndLosesNoCount) {
  constexpr int kPlaces = static_cast<int>(session::RepeatedWarnings::kWholeLinesPerPeriod);
  // A thousand times the places and a count line for every thousand; a flood of kinds far
  // past what the summary remembers is the summary's own test.
  constexpr int kFlood = 10000;
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>(int)> error;
    bool one_text_per_code;
  };
  const Case cases[] = {
      {"distinct codes", [](int i) { return std::pair{"C" + std::to_string(i), std::string("x")}; }, true},
      {"alternating texts", [](int i) { return std::pair{std::string("RATE"), std::string(i % 2 ? "a" : "b")}; },
       false},
      {"distinct codes and texts",
       [](int i) { return std::pair{"C" + std::to_string(i % (kFlood / 2)), "t" + std::to_string(i)}; }, false},
      // Each code comes back before the period ends, and there is one more than places.
      {"more codes than places, in turn",
       [](int i) { return std::pair{"C" + std::to_string(i % (kPlaces + 1)), std::string("x")}; }, true},
      {"codes that keep coming among new ones",
       [](int i) {
         return std::pair{i % 2 ? "N" + std::to_string(i) : "L" + std::to_string(i / 2 % kPlaces), std::string("x")};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> whole;  // by code, over every period
    // Every period brings the whole flood again, so every kind stays known.
    for (int period = 0; period < 3; ++period) {
      server_errors(kFlood, c.error);
      world_.state->warnings.end_period();
      const auto lines = written();
      expect_lines_within(c.name, period, lines.size(), lines_a_period_at_most(kFlood));
      std::uint64_t told = 0;
      for (const auto& line : lines) {
        told += repeats_of(line);
        if (line.find("repeticiones=") == std::string::npos) ++whole[line.substr(0, line.find(' '))];
      }
      EXPECT_EQ(told, std::uint64_t{kFlood}) << "period " << period;
    }
    // Each code is written whole once at most: one that comes back is recognised, whether it
    // lost its place or never had one.
    if (c.one_text_per_code) {
      for (const auto& [code, n] : whole) EXPECT_EQ(n, 1) << code;
    }
    // Quiet periods forget no code: the first one back is counted with the codes that hold
    // no place.
    world_.state->warnings.end_period();
    world_.state->warnings.end_period();
    EXPECT_TRUE(written().empty());
    server_errors(1, c.error);
    world_.state->warnings.end_period();
    EXPECT_EQ(written(), std::vector<std::string>{"repeticiones=1"});
    // A day of silence forgets every code, and the first one back is written whole again.
    warnings_clock_.advance(session::RepeatedWarnings::kForgottenAfter);
    world_.state->warnings.end_period();
    EXPECT_EQ(world_.state->warnings.kinds_remembered(), 0u);
    server_errors(1, c.error);
    world_.state->warnings.end_period();
    const auto [code, text] = c.error(0);
    EXPECT_EQ(written(), std::vector<std::string>{"code=" + code + " message=" + text});
    // And the next case starts with nothing remembered.
    warnings_clock_.advance(session::RepeatedWarnings::kForgottenAfter);
    world_.state->warnings.end_period();
  }
}

// Kinds that come back every period hold the summary's places; a kind seen for the first
// time after them (a viewer locked out since, a server error's code not yet written) is still
// written whole with its fields, at the latest in the period after its first. Driven by the
// loop: each housekeeping tick ends a period and brings the next period's messages.
TEST_F(ServiceLoopTest, ANewKindIsWrittenWholeByThePeriodAfterItsFirstHoweverManyKindsKeepComing) {
  constexpr int kLasting = static_cast<int>(session::RepeatedWarnings::kWholeLinesPerPeriod);
  constexpr int kPeriods = 3;
  const auto viewer = [](int kind) {
    return kind < kLasting ? std::to_string(100'000'000 + kind) : std::string("555555555");
  };
  const auto locked_viewer_asks = [&](int kind, int) {
    auto envelope = signaling::make_envelope(
        "connect_request",
        json::Value{{"session_id", "s1"}, {"viewer_public_key", "AAAA"}, {"viewer_name", "Ana"}, {"mode", "attended"}});
    envelope.from = viewer(kind);
    return SignalingEvent{SignalingEvent::Message{std::move(envelope)}};
  };
  const auto server_error = [](int kind, const std::string& text) {
    if (kind == kLasting) return message("error", json::Value{{"code", "REAL"}, {"message", "caído"}});
    return message("error", json::Value{{"code", "C" + std::to_string(kind)}, {"message", text}});
  };
  struct Case {
    const char* name;
    const char* message;
    std::function<SignalingEvent(int kind, int period)> event;  // kind `kLasting` is the new one
    std::string new_kind;                                       // its whole line
  };
  const Case cases[] = {
      {"locked viewers", "bloqueado por intentos fallidos", locked_viewer_asks, "visor=555555555"},
      {"server error codes", "el servidor informó un error",
       [&](int kind, int) { return server_error(kind, "despacio"); }, "code=REAL message=caído"},
      {"server error codes whose texts change every period", "el servidor informó un error",
       [&](int kind, int period) { return server_error(kind, "intento " + std::to_string(period)); },
       "code=REAL message=caído"},
  };
  constexpr std::size_t kBound = lines_a_period_at_most(kLasting + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ManualWallClock wall;
    session::SessionRuntime runtime;
    runtime.wall = &wall;
    LoopWorld world(io_.get_executor());
    lock_out(world.lockout, wall, kLasting + 1, viewer);
    ServiceWork work;
    work.connect_request = [&](ServiceState& state, Envelope& envelope) {
      return session::handle_connect_request(state, runtime, envelope);
    };
    std::vector<std::size_t> starts;  // where each period begins in the log
    work.housekeeping = [&](ServiceState&) -> asio::awaitable<void> {
      starts.push_back(logs_.records().size());
      world.sent();  // the refusals
      const int period = static_cast<int>(starts.size()) - 1;
      if (period == kPeriods) {
        co_await world.events.send(disconnected("fin"));
        co_return;
      }
      for (int kind = 0; kind <= kLasting; ++kind) co_await world.events.send(c.event(kind, period));
    };
    VirtualTime time;
    SeededRandom draw(1);
    run_coroutine(io_, run_service_loop(*world.state, work, LoopSeams{.clock = time.clock, .draw = draw, .alarm = time.alarm()}));

    ASSERT_EQ(starts.size(), std::size_t{kPeriods + 1});
    const auto records = logs_.records();
    std::vector<std::vector<std::string>> periods(kPeriods);
    std::uint64_t told = 0;
    for (int period = 0; period < kPeriods; ++period) {
      for (std::size_t i = starts[period]; i < starts[period + 1]; ++i) {
        if (records[i].message != c.message) continue;
        periods[period].push_back(fields_of(records[i]));
        told += repeats_of(periods[period].back());
      }
      expect_lines_within(c.name, period, periods[period].size(), kBound);
    }
    const auto named_in = [&](int period) { return std::ranges::count(periods[period], c.new_kind) > 0; };
    EXPECT_TRUE(named_in(0) || named_in(1)) << ::testing::PrintToString(periods);
    // And while it keeps coming it is not hidden again: each later period names it, whole
    // or in a count of its own.
    const std::string own_count = c.new_kind.substr(0, c.new_kind.find(' ')) + " repeticiones=";
    for (int period = 2; period < kPeriods; ++period) {
      EXPECT_TRUE(named_in(period) || std::ranges::any_of(periods[period], [&](const std::string& line) {
                    return line.starts_with(own_count);
                  }))
          << "period " << period << ": " << ::testing::PrintToString(periods[period]);
    }
    EXPECT_EQ(told, std::uint64_t((kLasting + 1) * kPeriods)) << "every request is in some line";
  }
}

// However many kinds come back every period (viewers still locked out that keep asking,
// server error codes sent again and again), they are recognised and counted, and a kind seen
// for the first time after them (a viewer locked out since, a code not seen before) is written
// whole with its fields at the latest in the period after its first. Each message goes
// through the routing of signaling messages (and the admission), and each period ends as on
// a housekeeping tick.
TEST_F(ServiceLoopTest, ManyKindsThatComeBackAreCountedAndANewOneIsWrittenWholeByThePeriodAfterItsFirst) {
  constexpr int kPeriods = 3;
  constexpr int kNewFrom = 1;  // the new kind comes after the others from this period on
  const ServiceWork work = with_admission();
  for (const int lasting : {11, 15, 50, 1000}) {
    const auto viewer = [&](int kind) {
      return kind < lasting ? std::to_string(100'000'000 + kind) : std::string("555555555");
    };
    const auto locked_viewer_asks = [&](int kind, int) { return request_from(viewer(kind)); };
    const auto server_error = [&](int kind, const std::string& text) { return server_error_of(kind, lasting, text); };
    struct Case {
      const char* name;
      const char* message;
      std::function<Envelope(int kind, int period)> envelope;  // kind `lasting` is the new one
      std::string new_kind;                                    // its whole line
      bool texts_change;
    };
    const Case cases[] = {
        {"locked viewers", "bloqueado por intentos fallidos", locked_viewer_asks, "visor=555555555", false},
        {"server error codes", "el servidor informó un error",
         [&](int kind, int) { return server_error(kind, "despacio"); }, "code=REAL message=caído", false},
        {"server error codes whose texts change every period", "el servidor informó un error",
         [&](int kind, int period) { return server_error(kind, "intento " + std::to_string(period)); },
         "code=REAL message=caído", true},
    };
    for (const auto& c : cases) {
      const std::string name = std::to_string(lasting) + " " + c.name;
      SCOPED_TRACE(name);
      LoopWorld world(io_.get_executor());
      lock_out(world.lockout, wall_, lasting + 1, viewer);
      logs_.clear();
      std::vector<std::vector<std::string>> periods(kPeriods);
      std::map<std::string, int> whole;  // by kind, over every period
      for (int period = 0; period < kPeriods; ++period) {
        std::vector<int> kinds(lasting + (period >= kNewFrom ? 1 : 0));
        std::iota(kinds.begin(), kinds.end(), 0);
        periods[period] = period_through_routing(world, work, name, period, c.message, kinds,
                                                 [&](int kind) { return c.envelope(kind, period); }, whole);
      }
      const auto named_in = [&](int period) { return std::ranges::count(periods[period], c.new_kind) > 0; };
      const int named = named_in(kNewFrom) ? kNewFrom : kNewFrom + 1;
      EXPECT_TRUE(named_in(named)) << ::testing::PrintToString(periods);
      // And it is not hidden again in the period after: named whole or in a count of its own.
      const std::string own_count = c.new_kind.substr(0, c.new_kind.find(' ')) + " repeticiones=";
      if (named + 1 < kPeriods) {
        EXPECT_TRUE(named_in(named + 1) || std::ranges::any_of(periods[named + 1], [&](const std::string& line) {
                      return line.starts_with(own_count);
                    }))
            << "period " << named + 1 << ": " << ::testing::PrintToString(periods[named + 1]);
      }
      // A kind that comes back with the same fields is counted, not written whole again.
      if (!c.texts_change) {
        for (const auto& [kind, n] : whole) EXPECT_EQ(n, 1) << kind;
      }
    }
  }
}

// Kinds that take turns, a group a period and each group every few periods (viewers still
// locked out that ask in turn, server error codes sent in turn), are recognised and counted
// however long each one pauses, and a kind seen for the first time once every group has come
// (a viewer locked out since, a code not seen before) is written whole with its fields in its
// first period and named in the period after. Each message goes through the routing of
// signaling messages (and the admission), and each period ends as on a housekeeping tick.
TEST_F(ServiceLoopTest, KindsThatTakeTurnsAreCountedAfterTheirPausesAndANewOneIsWrittenWholeAtOnce) {
  const ServiceWork work = with_admission();
  struct Rotation {
    int groups;  // one comes a period, so each kind every `groups` periods
    int per_group;
  };
  const Rotation rotations[] = {{2, 12}, {2, 50}, {2, 1000},  {3, 12},  {3, 50},
                                {3, 1000}, {10, 12}, {10, 50}, {10, 1000}};
  for (const Rotation& rotation : rotations) {
    const int taking_turns = rotation.groups * rotation.per_group;  // kind `taking_turns` is the new one
    const auto viewer = [&](int kind) {
      return kind < taking_turns ? std::to_string(100'000'000 + kind) : std::string("555555555");
    };
    struct Case {
      const char* name;
      const char* message;
      std::function<Envelope(int kind)> envelope;
      std::string new_kind;  // its whole line
    };
    const Case cases[] = {
        {"locked viewers", "bloqueado por intentos fallidos", [&](int kind) { return request_from(viewer(kind)); },
         "visor=555555555"},
        {"server error codes", "el servidor informó un error",
         [&](int kind) { return server_error_of(kind, taking_turns, "despacio"); }, "code=REAL message=caído"},
    };
    // Every group has come once before the new kind; it comes in the two periods after.
    const int new_from = rotation.groups;
    const int periods = new_from + 2;
    for (const auto& c : cases) {
      const std::string name = std::to_string(rotation.groups) + " groups of " + std::to_string(rotation.per_group) +
                               " " + c.name + " taking turns";
      SCOPED_TRACE(name);
      LoopWorld world(io_.get_executor());
      lock_out(world.lockout, wall_, taking_turns + 1, viewer);
      logs_.clear();
      std::vector<std::vector<std::string>> lines(periods);
      std::map<std::string, int> whole;  // by kind, over every period
      for (int period = 0; period < periods; ++period) {
        std::vector<int> kinds(rotation.per_group);
        std::iota(kinds.begin(), kinds.end(), period % rotation.groups * rotation.per_group);
        if (period >= new_from) kinds.push_back(taking_turns);
        lines[period] = period_through_routing(world, work, name, period, c.message, kinds, c.envelope, whole);
      }
      EXPECT_EQ(std::ranges::count(lines[new_from], c.new_kind), 1) << ::testing::PrintToString(lines[new_from]);
      // And it is not hidden in the period after: named whole or in a count of its own.
      const std::string own_count = c.new_kind.substr(0, c.new_kind.find(' ')) + " repeticiones=";
      EXPECT_TRUE(std::ranges::any_of(lines[new_from + 1], [&](const std::string& line) {
        return line == c.new_kind || line.starts_with(own_count);
      })) << ::testing::PrintToString(lines[new_from + 1]);
      // A kind that comes back after its pause is counted, not written whole again.
      for (const auto& [kind, n] : whole) EXPECT_EQ(n, 1) << kind;
    }
  }
}

TEST_F(ServiceLoopTest, ASessionGetsOtherTypesAndIsRemovedOnceItHasEnded) {
  auto notices = install_session();
  std::vector<std::string> routed;
  ServiceWork work;
  work.session_signal = [&](ServiceState& state, Envelope& e) -> asio::awaitable<Status> {
    routed.push_back(e.t);
    if (e.t == "peer_gone") state.session.current->ended = true;
    co_return Status{};
  };
  post({message("ice_candidate"), message("peer_gone"), message("answer"), disconnected("x")});
  run(work);
  EXPECT_EQ(routed, (std::vector<std::string>{"ice_candidate", "peer_gone"}));
  EXPECT_FALSE(has_session());
}

TEST_F(ServiceLoopTest, TheEndOfTheNoticesQueueRemovesTheSessionAndItsQueues) {
  auto notices = install_session();
  run_coroutine(io_, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      SessionNotice notice;
      co_await notices.send(notice);
    }
  }());
  notices.reset();  // every sender gone: the queue ends after its two items
  int served = 0;
  bool ended_seen = false;
  ServiceWork work;
  work.notice = [&](ServiceState&, std::optional<SessionNotice> notice) -> asio::awaitable<void> {
    if (notice) ++served;
    else ended_seen = true;
    co_return;
  };
  // Once the session is gone, the next tick ends the run.
  work.metrics = [&](ServiceState& state) -> asio::awaitable<void> {
    if (!has_session()) {
      auto end = disconnected("fin");
      co_await world_.events.send(std::move(end));
    }
    (void)state;
  };
  run(work);
  EXPECT_EQ(served, 2);
  EXPECT_TRUE(ended_seen);
  EXPECT_FALSE(has_session());
}

TEST_F(ServiceLoopTest, DisconnectedWhileASessionRunsEndsTheLoopAndDropsTheSession) {
  auto notices = install_session();
  post({disconnected("el servidor no responde")});
  ServiceWork work;
  run(work);
  EXPECT_FALSE(has_session());
  EXPECT_TRUE(logs_.contains("desconectado del signaling"));
}

TEST_F(ServiceLoopTest, EveryTickIsDueAtTheStartOfARun) {
  std::vector<std::string> order;
  std::map<std::string, int> counts;
  const TimePoint t0 = time_.clock.now();
  std::vector<TimePoint> housekeeping_times;
  ServiceWork work;
  auto count = [&](std::string name) {
    return [&, name](ServiceState&) -> asio::awaitable<void> {
      order.push_back(name);
      ++counts[name];
      co_return;
    };
  };
  work.clipboard = count("clipboard");
  work.metrics = count("metrics");
  work.update = count("update");
  work.housekeeping = [&](ServiceState&) -> asio::awaitable<void> {
    order.push_back("housekeeping");
    housekeeping_times.push_back(time_.clock.now());
    if (housekeeping_times.size() == 3) {
      auto end = disconnected("fin");
      co_await world_.events.send(std::move(end));
    }
  };
  run(work, 7);
  ASSERT_GE(order.size(), 4u);
  std::vector<std::string> first(order.begin(), order.begin() + 4);
  std::ranges::sort(first);
  EXPECT_EQ(first, (std::vector<std::string>{"clipboard", "housekeeping", "metrics", "update"}));
  EXPECT_EQ(housekeeping_times, (std::vector<TimePoint>{t0, t0 + 5s, t0 + 10s}));
  EXPECT_EQ(counts["update"], 1);
  EXPECT_NEAR(counts["clipboard"], 15, 1);  // 0, 0.7, ... 9.8 s
  EXPECT_NEAR(counts["metrics"], 11, 1);    // 0, 1, ... 10 s
}

}  // namespace
}  // namespace quelto::agent
