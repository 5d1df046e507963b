#pragma once
// What one run of the service loop works with: a data directory, the agent's identity and
// credentials, a lockout registry, a signaling client whose envelopes the test reads, and
// the event queue the test feeds. Clocks stay with each test: some drive the loop in
// virtual time, others on the real clock across threads.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/service_loop.hpp"
#include "common/clock.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "signaling/envelope.hpp"
#include "support/temp_dir.hpp"

namespace quelto::agent::testing {

struct LoopWorld {
  // `device_id`: the id the agent already holds, none for a first run. `warnings_clock`:
  // what the signaling warnings measure silences on, so that a test can let a day go by.
  explicit LoopWorld(const boost::asio::any_io_executor& loop, std::optional<std::string> device_id = std::nullopt,
                     const MonotonicClock& warnings_clock = system_monotonic_clock()) {
    identity.emplace(*crypto::load_or_create_identity(dir()));
    if (device_id) identity->device_id = std::move(device_id);
    credentials.emplace(*crypto::load_credentials(dir(), crypto::kTrustTokenKdfParams));
    auto [outgoing_sender, outgoing_receiver] = signaling::make_queue<signaling::Envelope>(loop, 32);
    client.emplace(std::move(outgoing_sender), nullptr);
    outgoing.emplace(std::move(outgoing_receiver));
    auto [sender, receiver] = signaling::make_event_queue(loop);
    events = std::move(sender);
    state.emplace(ServiceState{
        .data_dir = dir(),
        .update_url = update_url,
        .signaling = *client,
        .signal_events = std::move(receiver),
        .identity_store = *identity,
        .credentials = *credentials,
        .lockout = lockout,
        .console = console,
        .warnings = session::RepeatedWarnings(warnings_clock),
    });
  }

  const std::filesystem::path& dir() const { return temp.path(); }

  // The envelopes the agent has queued for the server since the last call.
  std::vector<signaling::Envelope> sent() {
    std::vector<signaling::Envelope> out;
    for (auto polled = outgoing->try_receive();
         polled.state == signaling::QueueReceiver<signaling::Envelope>::Poll::item; polled = outgoing->try_receive()) {
      out.push_back(std::move(*polled.item));
    }
    return out;
  }

  quelto::testing::TempDir temp{"quelto-loop"};
  std::string update_url = "https://updates.invalid/manifiesto.json";
  std::optional<crypto::AgentIdentity> identity;
  std::optional<crypto::Credentials> credentials;
  crypto::LockoutRegistry lockout;
  std::optional<signaling::SignalingClient> client;
  std::optional<signaling::QueueReceiver<signaling::Envelope>> outgoing;
  signaling::EventSender events;
  std::ostringstream console;
  std::optional<ServiceState> state;
};

}  // namespace quelto::agent::testing
