#include "agent/session/runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "agent/data_folders.hpp"
#include "agent/session/end.hpp"
#include "agent/session/message.hpp"
#include "crypto/frame.hpp"

namespace quelto::agent::session {

namespace {

std::vector<rtc::IceServer> stack_ice_servers(const std::vector<signaling::IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& server : servers) {
    out.push_back(rtc::IceServer{server.urls, server.username.value_or(""), server.credential.value_or("")});
  }
  return out;
}

// The loop sleeps on queues that tell it when an item arrives; the transport's and the
// services' queues do not, so one task per queue moves their items on, keeping their order
// and holding the producers back while the loop is busy.
asio::awaitable<void> forward_rtc_events(std::shared_ptr<rtc::RtcEventQueue> from,
                                         signaling::QueueSender<RtcEvent> to) {
  for (;;) {
    auto [ec, event] = co_await from->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const bool sent = co_await to.send(std::move(event));
    if (!sent) break;
  }
  from->cancel();
  from->close();
}

template <class T>
asio::awaitable<void> forward_queue(std::shared_ptr<BoundedQueue<T>> from, signaling::QueueSender<T> to) {
  for (;;) {
    auto item = co_await from->receive();
    if (!item) break;
    const bool sent = co_await to.send(std::move(*item));
    if (!sent) break;
  }
  from->shut_down();
}

template <class T>
signaling::QueueReceiver<T> bridge(const asio::any_io_executor& executor, std::shared_ptr<BoundedQueue<T>> from) {
  auto [to, receiver] = signaling::make_queue<T>(executor, 1);
  asio::co_spawn(executor, forward_queue<T>(std::move(from), std::move(to)), asio::detached);
  return std::move(receiver);
}

Status too_large(std::size_t sealed, std::size_t limit, rtc::ChannelKind kind) {
  return fail(fmt::format("mandando por {}: el mensaje sellado ocupa {} bytes y el visor acepta {}",
                          rtc::channel_label(kind), sealed, limit));
}

asio::awaitable<Status> seal_and_send(Session& session, crypto::DirectionState& cipher, rtc::ChannelKind kind,
                                      crypto::PayloadKind payload_kind, std::string_view header,
                                      std::span<const std::uint8_t> raw) {
  const std::size_t plain = payload_kind == crypto::PayloadKind::binary ? 2 + header.size() + raw.size() : header.size();
  const std::size_t sealed = plain + crypto::kFrameOverhead;
  if (sealed > session.peer->max_message_size()) co_return too_large(sealed, session.peer->max_message_size(), kind);
  auto frame = payload_kind == crypto::PayloadKind::binary ? crypto::seal_binary_message(cipher, header, raw)
                                                           : crypto::seal_frame(cipher, payload_kind, header);
  if (!frame) co_return fail(frame.error().to_error());
  co_return co_await send_on_channel(*session.peer, kind, *frame);
}

}  // namespace

std::filesystem::path choose_download_folder(const std::filesystem::path& data_dir,
                                             const platform::Environment& environment) {
  const auto profile = platform::known_folder(platform::KnownFolder::profile, environment);
  const auto downloads = platform::known_folder(platform::KnownFolder::downloads, environment);
  if (profile && downloads) return *downloads / "Quelto";
  return data_dir / kReceivedFilesFolderName;
}

asio::awaitable<Result<StartedSession>> start_session(SessionRequest request, const SessionRuntime& runtime) {
  // The session's tasks run on the worker pool; the loop keeps its own thread.
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  const asio::any_io_executor tasks = runtime.tasks ? runtime.tasks : loop;

  auto rtc_queue = std::make_shared<rtc::RtcEventQueue>(tasks, 1);
  // Arguments of a coroutine awaited here are named first: GCC 12 destroys a temporary
  // passed by value to a coroutine inside co_await twice.
  rtc::PeerConfig config{request.session_id, stack_ice_servers(request.ice_servers), rtc_queue};
  auto link = co_await runtime.peers->create_peer(std::move(config));
  if (!link) co_return fail(std::move(link.error()).context("creando la conexión WebRTC"));

  auto session = std::make_unique<Session>();
  session->executor = tasks;
  session->peer = std::move(*link);
  session->rtc_events = rtc_queue;
  session->session_id = request.session_id;
  session->viewer_device_id = request.viewer_device_id;
  session->viewer_key = std::move(request.viewer_key);
  session->viewer_name = request.viewer_name;
  session->host_device_id = std::move(request.host_device_id);
  session->capabilities = std::move(request.capabilities);
  session->mode = request.mode;
  session->attempts_left = request.attempts_left;
  session->identity.emplace(std::move(request.identity));
  session->data_dir = request.data_dir;
  session->notices = std::move(request.notices);

  session->state.apply(SessionInput{SessionInput::Requested{std::move(request.session_id),
                                                            std::move(request.viewer_device_id),
                                                            std::move(request.viewer_name), request.mode}},
                       *runtime.monotonic);
  session->state.apply(SessionInput{SessionInput::Started{}}, *runtime.monotonic);

  session->terminal_output = std::make_shared<TerminalOutputQueue>(tasks, kTerminalOutputCapacity);
  session->terminals = std::make_unique<TerminalTable>(
      TerminalContext{request.data_dir, session->viewer_key,
                      platform::known_folder(platform::KnownFolder::profile, runtime.environment),
                      session->terminal_output, runtime.wall});
  session->tunnel_data = std::make_shared<TunnelChunkQueue>(tasks, kTunnelChunkCapacity);
  session->tunnels = std::make_unique<TunnelRegistry>(session->tunnel_data, tasks);
  session->metrics.emplace(runtime.monotonic->now());
  session->transfers = std::make_unique<FileTransfers>(
      request.data_dir, choose_download_folder(request.data_dir, runtime.environment),
      runtime.file_io ? runtime.file_io : tasks);
  session->trust = crypto::TrustTokenStore::open(request.data_dir);

  auto [rtc_to, rtc_receiver] = signaling::make_queue<RtcEvent>(tasks, kRtcEventCapacity);
  asio::co_spawn(tasks, forward_rtc_events(rtc_queue, std::move(rtc_to)), asio::detached);
  SessionQueues queues{std::move(rtc_receiver), bridge(tasks, session->terminal_output),
                       bridge(tasks, session->tunnel_data)};
  co_return StartedSession{std::move(session), std::move(queues)};
}

asio::awaitable<Result<signaling::Sdp>> create_local_offer(Session& session) {
  auto offer = co_await session.peer->create_offer();
  if (!offer) co_return fail(std::move(offer.error()));
  if (auto installed = co_await session.peer->set_local_description(*offer); !installed) {
    co_return fail(std::move(installed.error()));
  }
  co_return signaling::Sdp{session.session_id, std::move(*offer)};
}

asio::awaitable<Status> send_on_channel(rtc::PeerLink& peer, rtc::ChannelKind kind, std::span<const std::uint8_t> bytes) {
  return peer.send(kind, bytes);
}

asio::awaitable<Status> send_control(Session& session, const json::Value& message) {
  if (!session.ciphers.control_send) co_return fail("no hay canal de control: la sesión no está autenticada");
  auto text = json::write(message);
  if (!text) co_return fail(std::move(text.error()));
  co_return co_await seal_and_send(session, *session.ciphers.control_send, rtc::ChannelKind::control,
                                   crypto::PayloadKind::json, *text, {});
}

asio::awaitable<Status> send_bulk(Session& session, const BulkItem& item) {
  if (!session.ciphers.bulk_send) co_return fail("no hay canal de bulk: la sesión no está autenticada");
  auto text = json::write(build_envelope(item.header.type, item.header.payload));
  if (!text) co_return fail(std::move(text.error()));
  if (!item.is_binary()) {
    co_return co_await seal_and_send(session, *session.ciphers.bulk_send, rtc::ChannelKind::bulk,
                                     crypto::PayloadKind::json, *text, {});
  }
  if (text->size() > crypto::kMaxBinaryHeaderBytes) {
    co_return fail(crypto::CryptoError::of(crypto::CryptoError::Kind::MalformedFrame).to_error());
  }
  co_return co_await seal_and_send(session, *session.ciphers.bulk_send, rtc::ChannelKind::bulk,
                                   crypto::PayloadKind::binary, *text, *item.bytes);
}

// ---------------------------------------------------------------- SessionPort

std::optional<Grants> SessionPort::authenticated_grants() const {
  const auto* permissions = session_.state.permissions();
  if (!permissions) return std::nullopt;
  return Grants{permissions->control, permissions->clipboard, permissions->terminal};
}

std::optional<Result<std::vector<std::uint8_t>>> SessionPort::open_control_frame(std::span<const std::uint8_t> frame) {
  if (!session_.ciphers.control_receive) return std::nullopt;
  auto opened = crypto::open_frame(*session_.ciphers.control_receive, frame);
  if (!opened) return Result<std::vector<std::uint8_t>>(fail(opened.error().to_error()));
  return Result<std::vector<std::uint8_t>>(std::move(opened->payload));
}

asio::awaitable<Status> SessionPort::send_control(json::Value message) {
  co_return co_await session::send_control(session_, message);
}

asio::awaitable<void> SessionPort::end_session(EndRequest request) {
  SessionInput input = request.kind == EndRequest::Kind::viewer_closed
                           ? SessionInput{SessionInput::ViewerClosed{}}
                           : SessionInput{SessionInput::Failed{std::move(request.reason)}};
  return session::end_session(session_, std::move(input), context_);
}

asio::awaitable<void> SessionPort::send_video_command(VideoCommand command) {
  if (session_.video_commands) co_await session_.video_commands->send(std::move(command));
}

asio::awaitable<void> SessionPort::focus_display(std::string display_id) {
  return send_video_command(VideoCommand{VideoCommand::FocusDisplay{std::move(display_id)}});
}

asio::awaitable<void> SessionPort::set_bitrate(std::uint32_t kbps) {
  return send_video_command(VideoCommand{VideoCommand::SetBitrate{kbps}});
}

asio::awaitable<void> SessionPort::set_fps(std::uint32_t fps) {
  return send_video_command(VideoCommand{VideoCommand::SetFps{fps}});
}

Result<std::uint32_t> SessionPort::open_terminal(const control::TermOpen& request) {
  return session_.terminals->open(
      TerminalRequest{request.term_id, request.shell, request.cols, request.rows, request.elevated});
}

std::optional<Status> SessionPort::write_terminal(std::string_view term_id, std::span<const std::uint8_t> bytes) {
  if (!session_.terminals->contains(term_id)) return std::nullopt;
  return session_.terminals->write_input(term_id, bytes);
}

void SessionPort::resize_terminal(std::string_view term_id, std::uint16_t cols, std::uint16_t rows) {
  (void)session_.terminals->resize(term_id, cols, rows);
}

void SessionPort::close_terminal(std::string_view term_id) { session_.terminals->close(term_id); }

VideoCounters SessionPort::take_video_counters() {
  auto& stats = *session_.video_stats;
  return VideoCounters{stats.bytes_sent.exchange(0), stats.frames_sent.exchange(0), stats.frames_dropped.load(),
                       stats.width.load(), stats.height.load(), stats.hardware.load()};
}

bool SessionPort::may_transfer_files() const {
  const auto* permissions = session_.state.permissions();
  return permissions && permissions->file_transfer;
}

bool SessionPort::may_tunnel() const {
  const auto* permissions = session_.state.permissions();
  return permissions && permissions->tunnels;
}

std::optional<crypto::CryptoResult<OpenedBulkFrame>> SessionPort::open_bulk_frame(std::span<const std::uint8_t> frame) {
  if (!session_.ciphers.bulk_receive) return std::nullopt;
  auto opened = crypto::open_frame(*session_.ciphers.bulk_receive, frame);
  if (!opened) return crypto::CryptoResult<OpenedBulkFrame>(crypto::fail(opened.error()));
  return crypto::CryptoResult<OpenedBulkFrame>(OpenedBulkFrame{opened->kind_byte, std::move(opened->payload)});
}

asio::awaitable<Status> SessionPort::send_bulk(BulkItem item) { co_return co_await session::send_bulk(session_, item); }

asio::awaitable<Status> SessionPort::send_control(BulkMessage message) {
  const json::Value envelope = build_envelope(message.type, message.payload);
  co_return co_await session::send_control(session_, envelope);
}

asio::awaitable<void> SessionPort::end_session_failed(std::string reason) {
  return session::end_session(session_, SessionInput{SessionInput::Failed{std::move(reason)}}, context_);
}

}  // namespace quelto::agent::session
