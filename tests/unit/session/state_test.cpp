#include "agent/session/state.hpp"

#include <gtest/gtest.h>

namespace quelto::agent::session {
namespace {

using namespace std::chrono_literals;
using In = SessionInput;

class StateTest : public ::testing::Test {
 protected:
  void feed(decltype(SessionInput::value) input) { state_.apply(SessionInput{std::move(input)}, clock_); }
  void to_started() {
    feed(In::Requested{"s1", "123456789", "Ana", crypto::AccessMode::attended});
    feed(In::Started{});
  }
  void to_secured(std::uint32_t attempts) {
    to_started();
    feed(In::ChannelsOpen{});
    feed(In::Secured{"AA:BB", attempts});
  }
  ManualMonotonicClock clock_;
  SessionState state_;
};

TEST_F(StateTest, NormalRoadEndsAuthenticatedWithItsPermissions) {
  to_secured(3);
  crypto::PermissionsWire granted;
  granted.control = granted.terminal = true;
  feed(In::CredentialAccepted{granted});
  ASSERT_TRUE(state_.is_authenticated());
  EXPECT_EQ(*state_.permissions(), granted);
  feed(In::ViewerClosed{});
  ASSERT_TRUE(state_.is_ended());
  EXPECT_EQ(state_.end_reason()->kind, EndReason::Kind::viewer_closed);
  EXPECT_EQ(state_.permissions(), nullptr);
}

TEST_F(StateTest, InputsOutOfTurnChangeNothing) {
  feed(In::ChannelsOpen{});
  EXPECT_EQ(state_name(state_), "New");
  to_started();
  feed(In::Secured{"AA", 3});
  EXPECT_EQ(state_name(state_), "Started");
  feed(In::ChannelsOpen{});
  feed(In::CredentialAccepted{});
  EXPECT_EQ(state_name(state_), "ChannelsOpen");
}

TEST_F(StateTest, RejectionsCountDownAndTheLastEndsTheSession) {
  to_secured(3);
  feed(In::CredentialRejected{});
  EXPECT_EQ(state_.attempts_left(), 2u);
  feed(In::CredentialRejected{});
  EXPECT_EQ(state_.attempts_left(), 1u);
  feed(In::CredentialRejected{});
  ASSERT_TRUE(state_.is_ended());
  EXPECT_EQ(state_.end_reason()->kind, EndReason::Kind::attempts_exhausted);
}

TEST_F(StateTest, NoAttemptLeftEndsAtTheFirstRejection) {
  to_secured(0);
  feed(In::CredentialRejected{});
  EXPECT_EQ(state_.end_reason()->kind, EndReason::Kind::attempts_exhausted);
}

TEST_F(StateTest, TheFirstEndReasonStays) {
  feed(In::PeerGone{});
  EXPECT_EQ(state_.end_reason()->kind, EndReason::Kind::peer_gone);
  feed(In::Failed{"timeout"});
  feed(In::ViewerClosed{});
  EXPECT_EQ(state_.end_reason()->kind, EndReason::Kind::peer_gone);

  SessionState other;
  other.apply(SessionInput{In::Failed{"ICE: Failed"}}, clock_);
  EXPECT_EQ(*other.end_reason(), (EndReason{EndReason::Kind::failed, "ICE: Failed"}));
}

TEST_F(StateTest, TimeOutsByState) {
  const SessionTimeouts limits;
  to_started();
  const auto started = clock_.now();
  EXPECT_FALSE(state_.timed_out(started + 29'999ms, limits));
  EXPECT_TRUE(state_.timed_out(started + 30s, limits));
  EXPECT_FALSE(state_.timed_out(started - 1s, limits));

  feed(In::ChannelsOpen{});
  EXPECT_FALSE(state_.timed_out(started + 9'999ms, limits));
  EXPECT_TRUE(state_.timed_out(started + 10s, limits));

  feed(In::Secured{"AA", 3});
  clock_.advance(119s);
  feed(In::CredentialRejected{});  // a wrong proof does not restart the wait
  EXPECT_FALSE(state_.timed_out(started + 119'999ms, limits));
  EXPECT_TRUE(state_.timed_out(started + 120s, limits));

  feed(In::CredentialAccepted{});
  EXPECT_FALSE(state_.timed_out(started + 1000h, limits));
}

TEST_F(StateTest, ShorterLimitsForTests) {
  to_started();
  EXPECT_TRUE(state_.timed_out(clock_.now() + 200ms, SessionTimeouts{200ms, 100ms, 300ms}));
}

}  // namespace
}  // namespace quelto::agent::session
