#include "support/fake_rtc.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/rtc/sdp.hpp"

namespace quelto::agent::rtc {

namespace {

std::unexpected<Error> stack_error(std::string_view phrase, std::string_view stack_text) {
  return fail(fmt::format("{}: {}", phrase, stack_text));
}

}  // namespace

// ---------------------------------------------------------------- FakeVideoTrack

FakeVideoTrack::FakeVideoTrack(VideoTrackSpec spec, std::shared_ptr<PeerEvents> events)
    : spec_(std::move(spec)),
      events_(std::move(events)),
      codecs_(std::vector<NegotiatedCodec>{{96, "video/H264", 90000}}) {}

bool FakeVideoTrack::push(std::span<const std::uint8_t> access_unit, std::uint32_t width, std::uint32_t height) {
  if (events_->is_closed() || access_unit.empty() || width == 0 || height == 0) return false;
  std::lock_guard lock(mutex_);
  frames_.push_back({{access_unit.begin(), access_unit.end()}, width, height});
  return true;
}

asio::awaitable<Result<std::vector<NegotiatedCodec>>> FakeVideoTrack::negotiated_codecs() {
  std::lock_guard lock(mutex_);
  if (!codecs_) co_return stack_error("leyendo los parámetros del sender", codecs_.error().to_string());
  co_return codecs_;
}

std::vector<FakeVideoTrack::Frame> FakeVideoTrack::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void FakeVideoTrack::set_codecs(Result<std::vector<NegotiatedCodec>> codecs) {
  std::lock_guard lock(mutex_);
  codecs_ = std::move(codecs);
}

void FakeVideoTrack::request_keyframe(KeyframeReason reason) { events_->keyframe_request(spec_.display_id, reason); }

// ---------------------------------------------------------------- FakePeerLink

FakePeerLink::FakePeerLink(PeerConfig config)
    : config_(std::move(config)),
      events_(std::make_shared<PeerEvents>(config_.session_id, EventFeed::create(config_.events))) {}

FakePeerLink::~FakePeerLink() { events_->close(); }

std::size_t FakePeerLink::max_message_size() const {
  std::lock_guard lock(mutex_);
  return max_message_size_;
}

asio::awaitable<Result<std::string>> FakePeerLink::create_offer() {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(FakeOperation::create_offer)) co_return stack_error("creando la oferta", *failure);
  ++offers_;
  co_return offer_text();
}

asio::awaitable<Status> FakePeerLink::set_local_description(std::string sdp) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(FakeOperation::set_local_description)) {
    co_return stack_error("fijando la descripción local", *failure);
  }
  local_ = std::move(sdp);
  co_return Status{};
}

asio::awaitable<Status> FakePeerLink::set_remote_description(std::string sdp) {
  std::lock_guard lock(mutex_);
  if (!sdp.starts_with("v=")) co_return stack_error("la respuesta no es un SDP válido", "Expect line: v=");
  if (auto failure = take_failure(FakeOperation::set_remote_description)) {
    co_return stack_error("aplicando la respuesta", *failure);
  }
  max_message_size_ = std::min(kOwnMaxMessageSize, sdp::peer_message_limit(sdp));
  remote_ = std::move(sdp);
  for (auto& candidate : early_candidates_) added_candidates_.push_back(std::move(candidate));
  early_candidates_.clear();
  co_return Status{};
}

asio::awaitable<std::optional<std::string>> FakePeerLink::local_description() {
  std::lock_guard lock(mutex_);
  co_return local_;
}

asio::awaitable<std::optional<std::string>> FakePeerLink::remote_description() {
  std::lock_guard lock(mutex_);
  co_return remote_;
}

asio::awaitable<Status> FakePeerLink::add_remote_candidate(RemoteCandidate candidate) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(FakeOperation::add_remote_candidate)) {
    co_return stack_error("agregando el candidato ICE", *failure);
  }
  (remote_ ? added_candidates_ : early_candidates_).push_back(std::move(candidate));
  co_return Status{};
}

asio::awaitable<Status> FakePeerLink::send(ChannelKind channel, std::span<const std::uint8_t> message) {
  std::unique_lock lock(mutex_);
  const std::string label(channel_label(channel));
  if (message.size() > max_message_size_) {
    co_return fail(fmt::format("mandando por {}: el mensaje de {} bytes supera el máximo de {} bytes", label,
                               message.size(), max_message_size_));
  }
  if (closes_ > 0) co_return fail(fmt::format("mandando por {}: la conexión está cerrada", label));
  if (auto lost = lost_.find(channel); lost != lost_.end()) co_return fail(lost->second);
  if (auto failure = take_failure(FakeOperation::send)) {
    std::string error = fmt::format("mandando por {}: {}", label, *failure);
    lost_[channel] = error;
    lock.unlock();
    events_->transport_down(error);
    co_return fail(std::move(error));
  }
  sent_.push_back({channel, {message.begin(), message.end()}});
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<VideoTrack>>> FakePeerLink::add_video_track(VideoTrackSpec spec) {
  std::lock_guard lock(mutex_);
  if (auto failure = track_failures_.find(spec.display_id); failure != track_failures_.end()) {
    co_return stack_error("creando el track de video", failure->second);
  }
  if (closes_ > 0) co_return stack_error("creando el track de video", "la conexión está cerrada");
  auto track = std::make_shared<FakeVideoTrack>(std::move(spec), events_);
  tracks_.push_back(track);
  co_return track;
}

asio::awaitable<void> FakePeerLink::close() {
  events_->close();
  std::lock_guard lock(mutex_);
  ++closes_;
  co_return;
}

std::vector<FakePeerLink::Sent> FakePeerLink::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<RemoteCandidate> FakePeerLink::added_candidates() const {
  std::lock_guard lock(mutex_);
  return added_candidates_;
}

std::vector<std::shared_ptr<FakeVideoTrack>> FakePeerLink::tracks() const {
  std::lock_guard lock(mutex_);
  return tracks_;
}

int FakePeerLink::offers_created() const {
  std::lock_guard lock(mutex_);
  return offers_;
}

int FakePeerLink::close_count() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

void FakePeerLink::fail_next(FakeOperation operation, std::string stack_text) {
  std::lock_guard lock(mutex_);
  failures_[operation] = std::move(stack_text);
}

void FakePeerLink::fail_track(const std::string& display_id, std::string stack_text) {
  std::lock_guard lock(mutex_);
  track_failures_[display_id] = std::move(stack_text);
}

void FakePeerLink::set_fingerprint(std::string fingerprint) {
  std::lock_guard lock(mutex_);
  fingerprint_ = std::move(fingerprint);
}

void FakePeerLink::open_channels() {
  for (ChannelKind kind : kChannelKinds) events_->channel_open(kind);
}

void FakePeerLink::receive(ChannelKind channel, std::span<const std::uint8_t> bytes) {
  events_->channel_message(channel, bytes);
}

void FakePeerLink::local_candidate(std::string line, std::optional<std::string> sdp_mid,
                                   std::optional<std::uint32_t> sdp_mline_index) {
  events_->local_candidate(std::move(line), std::move(sdp_mid), sdp_mline_index);
}

void FakePeerLink::ice_state(IceConnectionState state) { events_->ice_state(state); }

std::optional<std::string> FakePeerLink::take_failure(FakeOperation operation) {
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  std::string text = std::move(found->second);
  failures_.erase(found);
  return text;
}

// An offer shaped like the real one where the session reads it: the DTLS fingerprint, the
// message-size limit, and one send-only section per video track.
std::string FakePeerLink::offer_text() const {
  std::string sdp = fmt::format(
      "v=0\r\no=- 4611731400430051336 {} IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=fingerprint:{}\r\na=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:{}\r\n",
      offers_, fingerprint_, kOwnMaxMessageSize);
  std::size_t mid = 1;
  for (const auto& track : tracks_) {
    const VideoTrackSpec& spec = track->spec();
    sdp += fmt::format(
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:{}\r\na=fingerprint:{}\r\na=sendonly\r\n"
        "a=msid:{} {}\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=ssrc:{} cname:quelto\r\n",
        mid++, fingerprint_, spec.stream_id, spec.track_id, spec.ssrc);
  }
  return sdp;
}

// ---------------------------------------------------------------- FakePeerFactory

asio::awaitable<Result<std::shared_ptr<PeerLink>>> FakePeerFactory::create_peer(PeerConfig config) {
  std::lock_guard lock(mutex_);
  if (failure_) {
    Error error = std::move(*failure_);
    failure_.reset();
    co_return std::unexpected(std::move(error));
  }
  auto link = std::make_shared<FakePeerLink>(std::move(config));
  if (fingerprint_) link->set_fingerprint(*fingerprint_);
  links_.push_back(link);
  co_return link;
}

void FakePeerFactory::fail_next(Error error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakePeerFactory::set_fingerprint(std::string fingerprint) {
  std::lock_guard lock(mutex_);
  fingerprint_ = std::move(fingerprint);
}

std::shared_ptr<FakePeerLink> FakePeerFactory::last_link() const {
  std::lock_guard lock(mutex_);
  return links_.empty() ? nullptr : links_.back();
}

std::size_t FakePeerFactory::links_created() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

}  // namespace quelto::agent::rtc
