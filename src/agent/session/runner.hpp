#pragma once
// Creating a session and its outgoing path: the peer connection with its three channels
// and the session's queues (start_session), SDP offers, and sealed messages on the control
// and bulk channels. Also the process-wide pieces every session uses (`SessionRuntime`),
// what the service loop lends a session's handlers (`SessionContext`), and the session as
// the control and bulk services see it (`SessionPort`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/input/windows.hpp"
#include "agent/session/bulk.hpp"
#include "agent/session/control.hpp"
#include "agent/session/session.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "crypto/credentials.hpp"
#include "crypto/lockout.hpp"
#include "platform/clipboard.hpp"
#include "platform/known_folders.hpp"
#include "platform/notifier.hpp"
#include "platform/random.hpp"
#include "signaling/client.hpp"
#include "signaling/messages.hpp"

namespace quelto::agent::session {

namespace asio = boost::asio;

// What every session of the process shares; tests replace the parts.
struct SessionRuntime {
  std::shared_ptr<rtc::PeerFactory> peers;
  const WallClock* wall = &system_wall_clock();
  const MonotonicClock* monotonic = &system_monotonic_clock();
  RandomSource* random = &platform::system_random();
  platform::DesktopNotifier* notifier = &platform::system_notifier();
  platform::NativeClipboard* clipboard = &platform::system_clipboard();
  platform::Environment environment = platform::process_environment();
  SessionTimeouts timeouts;
  std::function<Result<std::unique_ptr<capture::CaptureSource>>()> open_capture = capture::open_capture_source;
  std::function<std::vector<capture::MonitorInfo>(std::span<const std::string>)> list_monitors = capture::list_monitors;
  std::function<std::unique_ptr<input::InputInjector>()> make_injector = [] {
    return std::make_unique<input::WindowsInjector>();
  };
  VideoLoopSeams video;
  // The worker pool the session's own tasks run on (channel pumps, queue forwarders, the
  // video loop, tunnel streams, closing the peer connection), never the service loop's
  // thread. Empty: the executor of whoever starts the session (tests on one thread).
  asio::any_io_executor tasks;
  asio::any_io_executor file_io;  // blocking reads of files to send

  ControlEnv control_env() const { return ControlEnv{*wall, *monotonic, *clipboard}; }
};

// What the service loop lends to the work it hands a session.
struct SessionContext {
  const SessionRuntime& runtime;
  const signaling::SignalingClient& signaling;
  crypto::Credentials& credentials;
  crypto::LockoutRegistry& lockout;
};

// What admission decided, for `start_session`.
struct SessionRequest {
  std::string session_id;
  std::string viewer_device_id;
  std::string viewer_key;
  std::string host_device_id;
  std::string viewer_name;
  std::vector<signaling::IceServer> ice_servers;
  std::vector<std::string> capabilities;
  std::filesystem::path data_dir;
  NoticeSender notices;
  crypto::DeviceIdentity identity;
  std::uint32_t attempts_left = 0;
  crypto::AccessMode mode = crypto::AccessMode::attended;
};

// The receiving ends the service loop serves beside the notices.
struct SessionQueues {
  signaling::QueueReceiver<RtcEvent> rtc_events;
  signaling::QueueReceiver<TerminalOutput> terminal_output;
  signaling::QueueReceiver<TunnelChunk> tunnel_data;
};

struct StartedSession {
  std::unique_ptr<Session> session;
  SessionQueues queues;
};

// The folder received files go to: the user's Downloads folder plus "Quelto" when the
// system reports both the profile and the Downloads folder, else "descargas" in the data
// directory. Nothing is created.
std::filesystem::path choose_download_folder(const std::filesystem::path& data_dir,
                                             const platform::Environment& environment);

// A running session for an admitted request: its queues, the peer connection with the
// control, input and bulk channels, and the record in state `Started`. Sends nothing.
// Error: "creando la conexión WebRTC" around the transport's error.
asio::awaitable<Result<StartedSession>> start_session(SessionRequest request, const SessionRuntime& runtime);

// A new offer installed as the local description.
asio::awaitable<Result<signaling::Sdp>> create_local_offer(Session& session);

// One binary message on a channel, unsealed (only the key-exchange replies go so).
asio::awaitable<Status> send_on_channel(rtc::PeerLink& peer, rtc::ChannelKind kind, std::span<const std::uint8_t> bytes);

// One message sealed with the control channel's cipher. Error without it: "no hay canal de
// control: la sesión no está autenticada".
asio::awaitable<Status> send_control(Session& session, const json::Value& message);

// One bulk item (wrapped in the data-channel envelope) sealed with the bulk channel's
// cipher. Error without it: "no hay canal de bulk: la sesión no está autenticada".
asio::awaitable<Status> send_bulk(Session& session, const BulkItem& item);

// The session as the control-channel and bulk-channel services see it.
class SessionPort final : public ControlSession, public BulkSession {
 public:
  SessionPort(Session& session, SessionContext& context) : session_(session), context_(context) {}

  // ControlSession
  std::string_view session_id() const override { return session_.session_id; }
  std::string_view viewer_device_id() const override { return session_.viewer_device_id; }
  std::optional<Grants> authenticated_grants() const override;
  std::optional<Result<std::vector<std::uint8_t>>> open_control_frame(std::span<const std::uint8_t> frame) override;
  asio::awaitable<Status> send_control(json::Value message) override;
  asio::awaitable<void> end_session(EndRequest request) override;
  asio::awaitable<void> focus_display(std::string display_id) override;
  asio::awaitable<void> set_bitrate(std::uint32_t kbps) override;
  asio::awaitable<void> set_fps(std::uint32_t fps) override;
  Result<std::uint32_t> open_terminal(const control::TermOpen& request) override;
  std::optional<Status> write_terminal(std::string_view term_id, std::span<const std::uint8_t> bytes) override;
  void resize_terminal(std::string_view term_id, std::uint16_t cols, std::uint16_t rows) override;
  void close_terminal(std::string_view term_id) override;
  input::InputInjector* injector() override { return session_.injector.get(); }
  ClipboardState& clipboard() override { return session_.clipboard; }
  SessionMetrics& metrics() override { return *session_.metrics; }
  std::optional<PendingPing>& pending_ping() override { return session_.pending_ping; }
  VideoCounters take_video_counters() override;

  // BulkSession
  std::string_view id() const override { return session_.session_id; }
  bool authenticated() const override { return session_.state.is_authenticated(); }
  bool may_transfer_files() const override;
  bool may_tunnel() const override;
  std::optional<crypto::CryptoResult<OpenedBulkFrame>> open_bulk_frame(std::span<const std::uint8_t> frame) override;
  std::size_t max_message_size() const override { return session_.peer->max_message_size(); }
  asio::awaitable<Status> send_bulk(BulkItem item) override;
  asio::awaitable<Status> send_control(BulkMessage message) override;
  asio::awaitable<void> end_session_failed(std::string reason) override;
  FileTransfers& file_transfers() override { return *session_.transfers; }
  TunnelRegistry& tunnels() override { return *session_.tunnels; }
  TerminalTable& terminals() override { return *session_.terminals; }

 private:
  asio::awaitable<void> send_video_command(VideoCommand command);

  Session& session_;
  SessionContext& context_;
};

}  // namespace quelto::agent::session
