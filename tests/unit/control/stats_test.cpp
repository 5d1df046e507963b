#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fake_session.hpp"

namespace quelto::agent::session {
namespace {

using testing::FakeSession;
using testing::run;

RttWindow window_of(std::initializer_list<std::uint32_t> samples) {
  RttWindow w;
  for (auto s : samples) w.push(s);
  return w;
}

TEST(StatsReport, RoundTripMeanAndJitter) {
  EXPECT_EQ(rtt_ms(window_of({})), 0u);
  EXPECT_EQ(jitter_ms(window_of({})), 0u);
  EXPECT_EQ(jitter_ms(window_of({40})), 0u);
  EXPECT_EQ(rtt_ms(window_of({10, 30, 20})), 20u);
  EXPECT_EQ(jitter_ms(window_of({10, 30, 20})), 15u);
  EXPECT_EQ(rtt_ms(window_of({4294967295u, 4294967295u})), 4294967295u);
}

TEST(StatsReport, WindowsKeepTheLastThirty) {
  RttWindow w;
  for (std::uint32_t i = 1; i <= 31; ++i) w.push(i);
  ASSERT_EQ(w.size(), 30u);
  EXPECT_EQ(w[0], 2u);
  EXPECT_EQ(w[29], 31u);
}

struct StatsWorld {
  StatsWorld() { log::set_filter(*log::Filter::parse("quelto_agent=trace")); }
  void second() {
    run(send_stats_report(session, env));
    run(send_latency_ping(session, env));
  }

  ManualWallClock wall{1'700'000'000'500};
  ManualMonotonicClock monotonic;
  platform::SimulatedClipboard clipboard{false};
  FakeSession session{monotonic};
  ControlEnv env{wall, monotonic, clipboard};
  log::CaptureSink logs;
};

TEST(StatsReport, ReportThenPingEverySecond) {
  StatsWorld w;
  w.session.metrics().rtt_window.push(10);
  w.session.metrics().rtt_window.push(30);
  w.session.metrics().rtt_window.push(20);
  w.session.counters = VideoCounters{250'000, 30, 4, 1280, 720, false};
  w.monotonic.advance(std::chrono::seconds(1));
  w.second();

  ASSERT_EQ(w.session.sent.size(), 2u);
  EXPECT_EQ(w.session.sent[0]["t"], "stats.report");
  EXPECT_EQ(*json::write(w.session.sent[0]["d"]),
            R"({"bitrate_kbps":2000,"codec":"h264","fps":30,"frames_dropped":4,"hardware":false,"height":720,)"
            R"("jitter_ms":15,"packet_loss":0.0,"route":"unknown","rtt_ms":20,"width":1280})");
  EXPECT_EQ(w.session.sent[1]["t"], "latency.ping");
  EXPECT_EQ(w.session.sent[1]["d"], (json::Value{{"t_viewer", 1'700'000'000'500}}));
  ASSERT_TRUE(w.session.pending_ping());
  EXPECT_EQ(w.session.pending_ping()->stamp, 1'700'000'000'500);
  EXPECT_EQ(w.session.pending_ping()->instant, w.monotonic.now());
  // The counters were taken; the totals stay.
  EXPECT_EQ(w.session.counters.bytes_sent, 0u);
  EXPECT_EQ(w.session.counters.frames_dropped, 4u);
}

TEST(StatsReport, ReportsCloserThanAMillisecondDivideByOne) {
  StatsWorld w;
  w.session.counters.frames_sent = 3;
  w.second();  // no time has passed since the session began
  EXPECT_EQ(w.session.sent[0]["d"]["fps"], 3000);
  EXPECT_EQ(w.session.metrics().frame_rates.size(), 1u);
}

TEST(StatsReport, FailedSendsAreLoggedAndThePingStaysPending) {
  StatsWorld w;
  w.session.send_error = "no hay canal de control: la sesión no está autenticada";
  w.second();
  EXPECT_TRUE(w.logs.contains("no se pudo mandar el informe de métricas"));
  EXPECT_TRUE(w.logs.contains("no se pudo mandar el ping de latencia"));
  EXPECT_TRUE(w.session.pending_ping());
}

TEST(StatsReport, NothingBeforeAuthentication) {
  StatsWorld w;
  w.session.grants.reset();
  w.session.counters.bytes_sent = 99;
  w.second();
  EXPECT_TRUE(w.session.sent.empty());
  EXPECT_FALSE(w.session.pending_ping());
  EXPECT_EQ(w.session.counters.bytes_sent, 99u);
}

}  // namespace
}  // namespace quelto::agent::session
