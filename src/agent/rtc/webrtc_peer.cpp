// The transport over the native WebRTC library. Every call into the library runs on its
// signaling thread, posted there and answered back on the caller's executor, so no thread
// of ours waits on a library proxy and no library thread ever waits on us. (The library's
// own namespace `::rtc` is spelt with its leading colons: ours has the same last name.)

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/rtp_sender_interface.h>
#include <api/rtp_transceiver_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/transport/bitrate_settings.h>
#include <rtc_base/logging.h>
#include <rtc_base/network_constants.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include "agent/rtc/rtc.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>

#include "agent/rtc/passthrough.hpp"
#include "agent/rtc/sdp.hpp"
#include "common/log.hpp"

namespace quelto::agent::rtc {

namespace {

constexpr std::string_view kLogTarget = "quelto_agent::rtc";
// The library's own messages: off under the default filter, on with "webrtc=warn".
constexpr std::string_view kStackLogTarget = "webrtc";

// Sends wait while more than this is queued in the channel (a message on its own may be
// larger, up to the message limit). The stack closes a channel whose queue would pass
// 16 MiB; staying well below it also keeps a bulk backlog from delaying the other channels.
constexpr std::uint64_t kSendHighWater = std::uint64_t{4} << 20;

// Bitrate bounds for the video senders once they are negotiated: the estimator's default
// ceiling is far below what screen content needs, and above its target it drops frames
// before they reach the encoder.
constexpr int kMinBitrateBps = 300'000;
constexpr int kStartBitrateBps = 4'000'000;
constexpr int kTrackMaxBitrateBps = 20'000'000;

std::string_view channel_name(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::control: return "control";
    case ChannelKind::input: return "input";
    case ChannelKind::bulk: return "bulk";
  }
  return "?";
}

// ---------------------------------------------------------------- crossing threads

template <class T>
struct is_expected : std::false_type {};
template <class V, class E>
struct is_expected<std::expected<V, E>> : std::true_type {};

// The answer an operation gets when the library dropped its work unanswered.
template <class T>
T unanswered() {
  if constexpr (is_expected<T>::value) {
    return std::unexpected(Error("la conexión WebRTC ya no existe"));
  } else {
    return T{};
  }
}

// A one-shot answer that the library's threads may give: it resumes the awaiting coroutine
// on the coroutine's own executor. Copies share one answer; the first one given counts.
template <class T>
class Reply {
 public:
  using Handler = asio::any_completion_handler<void(T)>;

  Reply(Handler handler, const asio::any_io_executor& executor)
      : state_(std::make_shared<State>(std::move(handler), executor)) {}

  void operator()(T value) const { state_->give(std::move(value)); }

 private:
  struct State {
    State(Handler h, const asio::any_io_executor& executor)
        : handler(std::move(h)), work(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}
    ~State() { give(unanswered<T>()); }

    void give(T value) {
      std::unique_lock lock(mutex);
      if (!handler) return;
      Handler h = std::move(*handler);
      handler.reset();
      asio::any_io_executor executor = std::move(work);
      work = {};
      lock.unlock();
      asio::post(executor, [h = std::move(h), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
    }

    std::mutex mutex;
    std::optional<Handler> handler;
    asio::any_io_executor work;  // keeps the caller's runtime from running dry meanwhile
  };

  std::shared_ptr<State> state_;
};

// Runs `work(reply)` on the library's thread and awaits the answer it gives `reply`.
template <class T, class Work>
asio::awaitable<T> on_thread(::rtc::Thread& thread, Work work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&thread](auto handler, Work work) {
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        Reply<T> reply{typename Reply<T>::Handler(std::move(handler)), executor};
        thread.PostTask([work = std::move(work), reply = std::move(reply)]() mutable { work(reply); });
      },
      asio::use_awaitable, std::move(work));
}

// ---------------------------------------------------------------- the library's log

class StackLog final : public ::rtc::LogSink {
 public:
  using ::rtc::LogSink::OnLogMessage;

  void OnLogMessage(const std::string& message) override { OnLogMessage(message, ::rtc::LS_WARNING); }
  void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity) override {
    std::string_view text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (severity >= ::rtc::LS_ERROR) {
      log::error(kStackLogTarget, "error de la pila WebRTC", {log::field("texto", text)});
    } else {
      log::warn(kStackLogTarget, "aviso de la pila WebRTC", {log::field("texto", text)});
    }
  }
};

// The library writes to standard error by default; its warnings and errors go to our log.
void route_stack_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
    // The library keeps the sink for the rest of the process.
    static auto* sink = new StackLog;
    ::rtc::LogMessage::AddLogToStream(sink, ::rtc::LS_WARNING);
  });
}

// ---------------------------------------------------------------- engine

// The library's three threads and its peer-connection factory, shared by every peer.
class Engine {
 public:
  explicit Engine(const WebRtcOptions& options) {
    route_stack_log();
    ::rtc::InitializeSSL();
    network_ = ::rtc::Thread::CreateWithSocketServer();
    worker_ = ::rtc::Thread::Create();
    signaling_ = ::rtc::Thread::Create();
    network_->SetName("rtc-network", nullptr);
    worker_->SetName("rtc-worker", nullptr);
    signaling_->SetName("rtc-signaling", nullptr);
    network_->Start();
    worker_->Start();
    signaling_->Start();
    factory_ = ::webrtc::CreatePeerConnectionFactory(
        network_.get(), worker_.get(), signaling_.get(), nullptr, ::webrtc::CreateBuiltinAudioEncoderFactory(),
        ::webrtc::CreateBuiltinAudioDecoderFactory(), detail::make_passthrough_encoder_factory(),
        detail::make_no_decoder_factory(), nullptr, nullptr);
    if (factory_) factory_->SetOptions(factory_options(options));
  }

  ~Engine() {
    // Closes handed to the signaling thread finish before the threads stop.
    signaling_->BlockingCall([] {});
    factory_ = nullptr;  // before its threads stop
    signaling_->Stop();
    worker_->Stop();
    network_->Stop();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ::rtc::Thread& signaling() { return *signaling_; }
  ::webrtc::PeerConnectionFactoryInterface* factory() { return factory_.get(); }

 private:
  static ::webrtc::PeerConnectionFactoryInterface::Options factory_options(const WebRtcOptions& options) {
    ::webrtc::PeerConnectionFactoryInterface::Options out;
    if (options.loopback_only) {
      out.network_ignore_mask = ::rtc::ADAPTER_TYPE_ETHERNET | ::rtc::ADAPTER_TYPE_WIFI | ::rtc::ADAPTER_TYPE_CELLULAR |
                                ::rtc::ADAPTER_TYPE_VPN | ::rtc::ADAPTER_TYPE_ANY | ::rtc::ADAPTER_TYPE_CELLULAR_2G |
                                ::rtc::ADAPTER_TYPE_CELLULAR_3G | ::rtc::ADAPTER_TYPE_CELLULAR_4G |
                                ::rtc::ADAPTER_TYPE_CELLULAR_5G;
    }
    return out;
  }

  std::unique_ptr<::rtc::Thread> network_;
  std::unique_ptr<::rtc::Thread> worker_;
  std::unique_ptr<::rtc::Thread> signaling_;
  ::rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory_;
};

// ---------------------------------------------------------------- library observers

class OfferObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  using Done = std::function<void(::webrtc::RTCError, std::string)>;
  explicit OfferObserver(Done done) : done_(std::move(done)) {}

  void OnSuccess(::webrtc::SessionDescriptionInterface* description) override {
    std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(description);
    std::string text;
    owned->ToString(&text);
    done_(::webrtc::RTCError::OK(), std::move(text));
  }
  void OnFailure(::webrtc::RTCError error) override { done_(std::move(error), {}); }

 private:
  Done done_;
};

class LocalDescriptionObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
 public:
  using Done = std::function<void(::webrtc::RTCError)>;
  explicit LocalDescriptionObserver(Done done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  Done done_;
};

class RemoteDescriptionObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  using Done = std::function<void(::webrtc::RTCError)>;
  explicit RemoteDescriptionObserver(Done done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  Done done_;
};

std::unexpected<Error> stack_error(std::string_view phrase, std::string_view stack_text) {
  return fail(fmt::format("{}: {}", phrase, stack_text));
}

// ---------------------------------------------------------------- data channel

// One of the agent's data channels, on the signaling thread: reports what the stack says
// of it, and sends in order, holding sends back while its queue is full.
class Channel final : public ::webrtc::DataChannelObserver {
 public:
  Channel(ChannelKind kind, ::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel,
          std::shared_ptr<PeerEvents> events)
      : kind_(kind), channel_(std::move(channel)), events_(std::move(events)) {}

  void attach() { channel_->RegisterObserver(this); }

  // The stack tells nothing more; sends still waiting fail.
  void detach() {
    channel_->UnregisterObserver();
    fail_waiting("la conexión se cerró");
  }

  void send(::rtc::CopyOnWriteBuffer message, Reply<Status> reply) {
    if (lost_) {
      reply(fail(*lost_));
      return;
    }
    if (!waiting_.empty() || !has_room(message.size())) {
      waiting_.push_back({std::move(message), std::move(reply)});
      return;
    }
    transmit(std::move(message), reply);
  }

  void OnStateChange() override {
    switch (channel_->state()) {
      case ::webrtc::DataChannelInterface::kOpen:
        if (!opened_) {
          opened_ = true;
          events_->channel_open(kind_);
        }
        break;
      case ::webrtc::DataChannelInterface::kClosed: {
        if (closed_) break;
        closed_ = true;
        const ::webrtc::RTCError error = channel_->error();
        events_->channel_closed(kind_, error.ok() ? std::string_view() : std::string_view(error.message()));
        fail_waiting("el canal se cerró");
        break;
      }
      default: break;
    }
  }

  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    events_->channel_message(kind_, std::span<const std::uint8_t>(buffer.data.cdata(), buffer.data.size()));
  }

  void OnBufferedAmountChange(uint64_t) override { send_waiting(); }

 private:
  struct WaitingSend {
    ::rtc::CopyOnWriteBuffer message;
    Reply<Status> reply;
  };

  bool has_room(std::size_t size) const {
    const std::uint64_t queued = channel_->buffered_amount();
    return queued == 0 || queued + size <= kSendHighWater;
  }

  void transmit(::rtc::CopyOnWriteBuffer message, const Reply<Status>& reply) {
    if (channel_->Send(::webrtc::DataBuffer(message, /*binary=*/true))) {
      reply({});
      return;
    }
    // The message is lost, and with it the peer's next expected sequence number: the
    // channel is of no more use to the session.
    lost_ = fmt::format("mandando por {}: {}", channel_label(kind_), refusal_cause());
    events_->transport_down(*lost_);
    reply(fail(*lost_));
    fail_waiting_with(*lost_);
  }

  std::string refusal_cause() const {
    const auto state = channel_->state();
    if (state != ::webrtc::DataChannelInterface::kOpen) {
      return fmt::format("el canal no está abierto ({})", ::webrtc::DataChannelInterface::DataStateString(state));
    }
    const ::webrtc::RTCError error = channel_->error();
    return error.ok() ? std::string("la pila no aceptó el mensaje") : std::string(error.message());
  }

  void send_waiting() {
    if (sending_waiting_) return;  // a send may report progress from within itself
    sending_waiting_ = true;
    while (!waiting_.empty() && !lost_ && has_room(waiting_.front().message.size())) {
      WaitingSend next = std::move(waiting_.front());
      waiting_.pop_front();
      transmit(std::move(next.message), next.reply);
    }
    sending_waiting_ = false;
  }

  void fail_waiting(std::string_view cause) {
    fail_waiting_with(fmt::format("mandando por {}: {}", channel_label(kind_), cause));
  }

  void fail_waiting_with(const std::string& error) {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& send : waiting) send.reply(fail(error));
  }

  const ChannelKind kind_;
  const ::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel_;
  const std::shared_ptr<PeerEvents> events_;
  std::deque<WaitingSend> waiting_;
  std::optional<std::string> lost_;
  bool opened_ = false;
  bool closed_ = false;
  bool sending_waiting_ = false;
};

// ---------------------------------------------------------------- peer

struct TrackRecord {
  VideoTrackSpec spec;
  ::rtc::scoped_refptr<::webrtc::RtpSenderInterface> sender;
  ::rtc::scoped_refptr<detail::AccessUnitSource> source;
  std::shared_ptr<std::atomic<std::uint32_t>> ssrc;
  std::shared_ptr<PeerEvents> link_events;  // closed the moment the link starts closing
};

IceConnectionState from_stack(::webrtc::PeerConnectionInterface::IceConnectionState state) {
  using Stack = ::webrtc::PeerConnectionInterface;
  switch (state) {
    case Stack::kIceConnectionNew: return IceConnectionState::new_;
    case Stack::kIceConnectionChecking: return IceConnectionState::checking;
    case Stack::kIceConnectionConnected: return IceConnectionState::connected;
    case Stack::kIceConnectionCompleted: return IceConnectionState::completed;
    case Stack::kIceConnectionFailed: return IceConnectionState::failed;
    case Stack::kIceConnectionDisconnected: return IceConnectionState::disconnected;
    case Stack::kIceConnectionClosed: return IceConnectionState::closed;
    default: return IceConnectionState::unspecified;
  }
}

std::vector<NegotiatedCodec> codecs_of(const ::webrtc::RtpSenderInterface& sender) {
  std::vector<NegotiatedCodec> out;
  for (const auto& codec : sender.GetParameters().codecs) {
    out.push_back({static_cast<std::uint8_t>(codec.payload_type), codec.mime_type(),
                   static_cast<std::uint32_t>(codec.clock_rate.value_or(0))});
  }
  return out;
}

// One peer connection and everything of it the library calls back. Lives on the signaling
// thread: every member function but max_message_size() runs there.
class Peer final : public ::webrtc::PeerConnectionObserver, public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(std::shared_ptr<PeerEvents> events) : events_(std::move(events)) {}

  PeerEvents& events() { return *events_; }
  std::size_t max_message_size() const { return max_message_size_.load(); }

  Status open(::webrtc::PeerConnectionFactoryInterface& factory, const std::vector<IceServer>& ice_servers) {
    auto created = factory.CreatePeerConnectionOrError(configuration(ice_servers),
                                                       ::webrtc::PeerConnectionDependencies(this));
    if (!created.ok()) return stack_error("creando la conexión WebRTC", created.error().message());
    connection_ = created.MoveValue();
    for (ChannelKind kind : kChannelKinds) {
      ::webrtc::DataChannelInit init;  // ordered, fully reliable, announced in-band
      init.ordered = true;
      auto channel = connection_->CreateDataChannelOrError(std::string(channel_label(kind)), &init);
      if (!channel.ok()) {
        auto error = stack_error(fmt::format("creando el canal de {}", channel_name(kind)), channel.error().message());
        close();
        return error;
      }
      channels_[static_cast<std::size_t>(kind)] = std::make_unique<Channel>(kind, channel.MoveValue(), events_);
    }
    for (auto& channel : channels_) channel->attach();
    return {};
  }

  void create_offer(Reply<Result<std::string>> reply) {
    if (!connection_) return reply(fail("creando la oferta: la conexión está cerrada"));
    auto observer = ::rtc::make_ref_counted<OfferObserver>(
        [self = shared_from_this(), reply](::webrtc::RTCError error, std::string offer) {
          if (!error.ok()) return reply(stack_error("creando la oferta", error.message()));
          reply(self->with_our_settings(std::move(offer)));
        });
    connection_->CreateOffer(observer.get(), ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void set_local_description(const std::string& offer, Reply<Status> reply) {
    constexpr std::string_view kPhrase = "fijando la descripción local";
    if (!connection_) return reply(stack_error(kPhrase, "la conexión está cerrada"));
    ::webrtc::SdpParseError parse_error;
    auto description = ::webrtc::CreateSessionDescription(::webrtc::SdpType::kOffer, offer, &parse_error);
    if (!description) return reply(stack_error(kPhrase, parse_error.description));
    connection_->SetLocalDescription(
        std::move(description),
        ::rtc::make_ref_counted<LocalDescriptionObserver>([self = shared_from_this(), reply](::webrtc::RTCError error) {
          if (!error.ok()) return reply(stack_error(kPhrase, error.message()));
          self->note_track_ssrcs();
          reply({});
        }));
  }

  void set_remote_description(const std::string& answer, Reply<Status> reply) {
    if (!connection_) return reply(stack_error("aplicando la respuesta", "la conexión está cerrada"));
    ::webrtc::SdpParseError parse_error;
    auto description = ::webrtc::CreateSessionDescription(::webrtc::SdpType::kAnswer, answer, &parse_error);
    if (!description) return reply(stack_error("la respuesta no es un SDP válido", parse_error.description));
    const std::size_t limit = std::min(kOwnMaxMessageSize, sdp::peer_message_limit(answer));
    connection_->SetRemoteDescription(
        std::move(description),
        ::rtc::make_ref_counted<RemoteDescriptionObserver>(
            [self = shared_from_this(), reply, limit](::webrtc::RTCError error) {
              if (!error.ok()) return reply(stack_error("aplicando la respuesta", error.message()));
              self->max_message_size_.store(limit);
              self->add_early_candidates();
              self->raise_video_bitrates();
              reply({});
            }));
  }

  std::optional<std::string> local_description() const {
    return connection_ ? description_text(connection_->local_description()) : std::nullopt;
  }
  std::optional<std::string> remote_description() const {
    return connection_ ? description_text(connection_->remote_description()) : std::nullopt;
  }

  void add_remote_candidate(RemoteCandidate candidate, Reply<Status> reply) {
    if (!connection_) return reply(stack_error("agregando el candidato ICE", "la conexión está cerrada"));
    // The stack refuses candidates before it knows the remote description.
    if (connection_->remote_description() == nullptr) {
      early_candidates_.push_back(std::move(candidate));
      return reply({});
    }
    add_candidate(candidate, reply);
  }

  void send(ChannelKind kind, ::rtc::CopyOnWriteBuffer message, Reply<Status> reply) {
    if (!connection_) {
      return reply(fail(fmt::format("mandando por {}: la conexión está cerrada", channel_label(kind))));
    }
    channels_[static_cast<std::size_t>(kind)]->send(std::move(message), std::move(reply));
  }

  Result<TrackRecord> add_video_track(::webrtc::PeerConnectionFactoryInterface& factory, const VideoTrackSpec& spec) {
    if (!connection_) return stack_error("creando el track de video", "la conexión está cerrada");
    auto feedback = std::make_shared<const detail::TrackFeedback>(detail::TrackFeedback{spec.display_id, events_});
    auto source = ::rtc::make_ref_counted<detail::AccessUnitSource>(std::move(feedback));
    auto track = factory.CreateVideoTrack(spec.track_id, source.get());
    if (!track) return stack_error("creando el track de video", "la pila no creó el track");
    track->set_content_hint(::webrtc::VideoTrackInterface::ContentHint::kText);
    ::webrtc::RtpTransceiverInit init;
    init.direction = ::webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {spec.stream_id};
    init.send_encodings = {::webrtc::RtpEncodingParameters()};
    auto added = connection_->AddTransceiver(track, init);
    if (!added.ok()) return stack_error("agregando el track a la conexión", added.error().message());
    TrackRecord record{spec, added.value()->sender(), source, std::make_shared<std::atomic<std::uint32_t>>(spec.ssrc),
                       events_};
    tracks_.push_back(record);
    return record;
  }

  // Idempotent. The library calls nothing of ours once it returns.
  void close() {
    if (closed_) return;
    closed_ = true;
    events_->close();
    for (auto& channel : channels_) {
      if (channel) channel->detach();
    }
    for (auto& track : tracks_) track.source->stop();
    early_candidates_.clear();
    if (connection_) connection_->Close();
    for (auto& channel : channels_) channel.reset();
    tracks_.clear();
    connection_ = nullptr;
  }

  // PeerConnectionObserver: the handler keeps the stack's defaults for everything but
  // local candidates and ICE states.
  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
  // The agent opens every channel of a session; one the viewer opens is closed at once, so
  // that nothing is buffered for it.
  void OnDataChannel(::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override {
    if (channel) channel->Close();
  }
  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState) override {}

  void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    std::optional<std::string> text;
    if (candidate->ToString(&line)) text = std::move(line);
    std::optional<std::string> mid;
    if (!candidate->sdp_mid().empty()) mid = candidate->sdp_mid();
    std::optional<std::uint32_t> index;
    if (candidate->sdp_mline_index() >= 0) index = static_cast<std::uint32_t>(candidate->sdp_mline_index());
    events_->local_candidate(std::move(text), std::move(mid), index);
  }

  void OnIceConnectionChange(::webrtc::PeerConnectionInterface::IceConnectionState state) override {
    events_->ice_state(from_stack(state));
  }

 private:
  static ::webrtc::PeerConnectionInterface::RTCConfiguration configuration(const std::vector<IceServer>& ice_servers) {
    ::webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
    // One transport for everything: the video cannot be moved onto a transport of its own,
    // away from the DTLS certificate the key exchange was bound to.
    config.bundle_policy = ::webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    for (const IceServer& server : ice_servers) {
      ::webrtc::PeerConnectionInterface::IceServer entry;
      entry.urls = server.urls;
      entry.username = server.username;
      entry.password = server.credential;
      config.servers.push_back(std::move(entry));
    }
    // The agent listens on every IPv4 interface, over UDP.
    config.disable_ipv6 = true;
    config.tcp_candidate_policy = ::webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    return config;
  }

  static std::optional<std::string> description_text(const ::webrtc::SessionDescriptionInterface* description) {
    if (description == nullptr) return std::nullopt;
    std::string text;
    description->ToString(&text);
    return text;
  }

  std::string with_our_settings(std::string offer) const {
    offer = sdp::with_max_message_size(offer, kOwnMaxMessageSize);
    offer = sdp::with_every_stream_in_msid_semantic(offer);
    for (const TrackRecord& track : tracks_) {
      offer = sdp::with_track_ssrc(offer, track.spec.stream_id, track.spec.track_id, track.spec.ssrc);
    }
    return offer;
  }

  void note_track_ssrcs() {
    for (const TrackRecord& track : tracks_) {
      if (const std::uint32_t ssrc = track.sender->ssrc(); ssrc != 0) track.ssrc->store(ssrc);
    }
  }

  void add_candidate(const RemoteCandidate& candidate, std::function<void(Status)> done) {
    constexpr std::string_view kPhrase = "agregando el candidato ICE";
    ::webrtc::SdpParseError parse_error;
    std::unique_ptr<::webrtc::IceCandidateInterface> parsed(::webrtc::CreateIceCandidate(
        candidate.sdp_mid.value_or(""), candidate.sdp_mline_index ? int{*candidate.sdp_mline_index} : -1,
        candidate.candidate, &parse_error));
    if (!parsed) return done(stack_error(kPhrase, parse_error.description));
    connection_->AddIceCandidate(std::move(parsed), [done = std::move(done)](::webrtc::RTCError error) {
      done(error.ok() ? Status{} : Status(stack_error(kPhrase, error.message())));
    });
  }

  void add_early_candidates() {
    auto early = std::move(early_candidates_);
    early_candidates_.clear();
    for (const RemoteCandidate& candidate : early) {
      add_candidate(candidate, [](Status added) {
        if (!added) log::debug(kLogTarget, "candidato ICE descartado", {log::field("error", added.error().to_string())});
      });
    }
  }

  void raise_video_bitrates() {
    if (tracks_.empty()) return;
    for (const TrackRecord& track : tracks_) {
      auto parameters = track.sender->GetParameters();
      if (parameters.encodings.empty()) continue;
      parameters.encodings[0].max_bitrate_bps = kTrackMaxBitrateBps;
      // The pass-through can neither scale nor skip frames on the stack's behalf.
      parameters.degradation_preference = ::webrtc::DegradationPreference::DISABLED;
      if (auto set = track.sender->SetParameters(parameters); !set.ok()) {
        log::warn(kLogTarget, "no se pudieron fijar los límites de bitrate del track",
                  {log::field("monitor", track.spec.display_id), log::field("error", set.message())});
      }
    }
    ::webrtc::BitrateSettings bitrate;
    bitrate.min_bitrate_bps = kMinBitrateBps;
    bitrate.start_bitrate_bps = kStartBitrateBps;
    bitrate.max_bitrate_bps = kTrackMaxBitrateBps * static_cast<int>(tracks_.size());
    connection_->SetBitrate(bitrate);
  }

  const std::shared_ptr<PeerEvents> events_;
  ::rtc::scoped_refptr<::webrtc::PeerConnectionInterface> connection_;
  std::array<std::unique_ptr<Channel>, 3> channels_;
  std::vector<RemoteCandidate> early_candidates_;
  std::vector<TrackRecord> tracks_;
  std::atomic<std::size_t> max_message_size_{kDefaultRemoteMaxMessageSize};
  bool closed_ = false;
};

// ---------------------------------------------------------------- the interfaces

class WebRtcVideoTrack final : public VideoTrack {
 public:
  WebRtcVideoTrack(std::shared_ptr<Engine> engine, TrackRecord record)
      : engine_(std::move(engine)), record_(std::move(record)) {}

  const VideoTrackSpec& spec() const override { return record_.spec; }
  std::uint32_t ssrc() const override { return record_.ssrc->load(); }

  bool push(std::span<const std::uint8_t> access_unit, std::uint32_t width, std::uint32_t height) override {
    // The source itself stops only when the library's thread gets to the close.
    if (record_.link_events->is_closed()) return false;
    return record_.source->push(access_unit, width, height);
  }

  asio::awaitable<Result<std::vector<NegotiatedCodec>>> negotiated_codecs() override {
    auto codecs = co_await codecs_on_signaling();
    if (!codecs) co_return stack_error("leyendo los parámetros del sender", codecs.error().to_string());
    co_return codecs;
  }

 private:
  // Not a coroutine: GCC 12 corrupts a capturing lambda built inside a co_await expression.
  asio::awaitable<Result<std::vector<NegotiatedCodec>>> codecs_on_signaling() {
    return on_thread<Result<std::vector<NegotiatedCodec>>>(
        engine_->signaling(), [sender = record_.sender](const Reply<Result<std::vector<NegotiatedCodec>>>& reply) {
          reply(codecs_of(*sender));
        });
  }

  std::shared_ptr<Engine> engine_;  // the library's threads outlive the track's references
  TrackRecord record_;
};

class WebRtcPeerLink final : public PeerLink {
 public:
  WebRtcPeerLink(std::shared_ptr<Engine> engine, std::shared_ptr<Peer> peer)
      : engine_(std::move(engine)), peer_(std::move(peer)) {}

  ~WebRtcPeerLink() override { start_close(); }

  std::size_t max_message_size() const override { return peer_->max_message_size(); }

  asio::awaitable<Result<std::string>> create_offer() override {
    return on_signaling<Result<std::string>>(
        [peer = peer_](const Reply<Result<std::string>>& reply) { peer->create_offer(reply); });
  }

  asio::awaitable<Status> set_local_description(std::string sdp) override {
    return on_signaling<Status>(
        [peer = peer_, sdp = std::move(sdp)](const Reply<Status>& reply) { peer->set_local_description(sdp, reply); });
  }

  asio::awaitable<Status> set_remote_description(std::string sdp) override {
    return on_signaling<Status>(
        [peer = peer_, sdp = std::move(sdp)](const Reply<Status>& reply) { peer->set_remote_description(sdp, reply); });
  }

  asio::awaitable<std::optional<std::string>> local_description() override {
    return on_signaling<std::optional<std::string>>(
        [peer = peer_](const Reply<std::optional<std::string>>& reply) { reply(peer->local_description()); });
  }

  asio::awaitable<std::optional<std::string>> remote_description() override {
    return on_signaling<std::optional<std::string>>(
        [peer = peer_](const Reply<std::optional<std::string>>& reply) { reply(peer->remote_description()); });
  }

  asio::awaitable<Status> add_remote_candidate(RemoteCandidate candidate) override {
    return on_signaling<Status>([peer = peer_, candidate = std::move(candidate)](const Reply<Status>& reply) mutable {
      peer->add_remote_candidate(std::move(candidate), reply);
    });
  }

  asio::awaitable<Status> send(ChannelKind channel, std::span<const std::uint8_t> message) override {
    const std::size_t limit = max_message_size();
    if (message.size() > limit) {
      return refused(fmt::format("mandando por {}: el mensaje de {} bytes supera el máximo de {} bytes",
                                 channel_label(channel), message.size(), limit));
    }
    ::rtc::CopyOnWriteBuffer copy(message.data(), message.size());
    return on_signaling<Status>([peer = peer_, channel, copy = std::move(copy)](const Reply<Status>& reply) mutable {
      peer->send(channel, std::move(copy), reply);
    });
  }

  asio::awaitable<Result<std::shared_ptr<VideoTrack>>> add_video_track(VideoTrackSpec spec) override {
    auto record = co_await add_track_on_signaling(std::move(spec));
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return std::make_shared<WebRtcVideoTrack>(engine_, std::move(*record));
  }

  asio::awaitable<void> close() override {
    start_close();
    co_return;
  }

 private:
  template <class T, class Work>
  asio::awaitable<T> on_signaling(Work work) {
    return on_thread<T>(engine_->signaling(), std::move(work));
  }

  static asio::awaitable<Status> refused(std::string error) { co_return fail(std::move(error)); }

  // These helpers are not coroutines: GCC 12 corrupts a capturing lambda built inside a
  // co_await expression. No library-thread task holds the engine, so it never ends on one
  // of its own threads.
  asio::awaitable<Result<TrackRecord>> add_track_on_signaling(VideoTrackSpec spec) {
    return on_signaling<Result<TrackRecord>>(
        [factory = engine_->factory(), peer = peer_, spec = std::move(spec)](const Reply<Result<TrackRecord>>& reply) {
          reply(peer->add_video_track(*factory, spec));
        });
  }

  // The library's close waits on its network thread, which may be busy for a long time
  // with work already queued (candidates, for one): it is handed to the signaling thread
  // and nobody here waits for it. The task holds the peer, so the observer the connection
  // calls stays alive until the close is done; later calls of this link queue behind it
  // and find the connection closed.
  void start_close() {
    if (closing_.exchange(true)) return;
    peer_->events().close();
    engine_->signaling().PostTask([peer = peer_] { peer->close(); });
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Peer> peer_;
  std::atomic<bool> closing_{false};
};

class WebRtcPeerFactory final : public PeerFactory {
 public:
  explicit WebRtcPeerFactory(const WebRtcOptions& options) : engine_(std::make_shared<Engine>(options)) {}

  asio::awaitable<Result<std::shared_ptr<PeerLink>>> create_peer(PeerConfig config) override {
    if (engine_->factory() == nullptr) {
      co_return stack_error("creando la conexión WebRTC", "la pila no pudo arrancar su fábrica de conexiones");
    }
    auto peer = std::make_shared<Peer>(
        std::make_shared<PeerEvents>(config.session_id, EventFeed::create(config.events)));
    // The link owns the peer from here on, so that however this ends the peer is closed on
    // its own thread before it goes.
    auto link = std::make_shared<WebRtcPeerLink>(engine_, peer);
    Status opened = co_await open_on_signaling(std::move(peer), std::move(config.ice_servers));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return link;
  }

 private:
  // Not a coroutine: GCC 12 corrupts a capturing lambda built inside a co_await expression.
  asio::awaitable<Status> open_on_signaling(std::shared_ptr<Peer> peer, std::vector<IceServer> servers) {
    return on_thread<Status>(engine_->signaling(),
                             [factory = engine_->factory(), peer = std::move(peer), servers = std::move(servers)](
                                 const Reply<Status>& reply) { reply(peer->open(*factory, servers)); });
  }

  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<PeerFactory> make_webrtc_factory(WebRtcOptions options) {
  return std::make_shared<WebRtcPeerFactory>(options);
}

}  // namespace quelto::agent::rtc
