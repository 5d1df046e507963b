#pragma once
// An in-memory stand-in for the WebRTC transport, for tests of the code above it. It keeps
// the transport's contract (message-size limit, candidates held until the answer, a lost
// send reported as TransportDown, no event after close) and lets a test play the stack's
// part: open channels, deliver messages, change ICE state, fail the next operation.
//
//   auto queue = std::make_shared<rtc::RtcEventQueue>(io.get_executor(), 64);
//   rtc::FakePeerFactory factory;
//   auto link = co_await factory.create_peer({"s1", {}, queue});
//   auto& fake = *factory.last_link();
//   fake.open_channels();                      // three ChannelOpen, then ChannelsOpen
//   fake.receive(rtc::ChannelKind::control, bytes);
//   fake.fail_next(rtc::FakeOperation::send, Error("la pila no aceptó el mensaje"));

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/rtc/rtc.hpp"

namespace quelto::agent::rtc {

enum class FakeOperation : std::uint8_t {
  create_offer,
  set_local_description,
  set_remote_description,
  add_remote_candidate,
  send,
};

class FakeVideoTrack final : public VideoTrack {
 public:
  struct Frame {
    std::vector<std::uint8_t> access_unit;
    std::uint32_t width;
    std::uint32_t height;
  };

  FakeVideoTrack(VideoTrackSpec spec, std::shared_ptr<PeerEvents> events);

  const VideoTrackSpec& spec() const override { return spec_; }
  std::uint32_t ssrc() const override { return spec_.ssrc; }
  bool push(std::span<const std::uint8_t> access_unit, std::uint32_t width, std::uint32_t height) override;
  asio::awaitable<Result<std::vector<NegotiatedCodec>>> negotiated_codecs() override;

  // --- the test's side
  std::vector<Frame> frames() const;
  // What negotiated_codecs() answers; H.264 with payload type 96 unless set. An error is
  // the stack's text: the track adds its phrase as the real one does.
  void set_codecs(Result<std::vector<NegotiatedCodec>> codecs);
  // The viewer asks for a key frame (or frames were lost on the way).
  void request_keyframe(KeyframeReason reason);

 private:
  const VideoTrackSpec spec_;
  const std::shared_ptr<PeerEvents> events_;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  Result<std::vector<NegotiatedCodec>> codecs_;
};

class FakePeerLink final : public PeerLink {
 public:
  struct Sent {
    ChannelKind channel;
    std::vector<std::uint8_t> bytes;
  };

  explicit FakePeerLink(PeerConfig config);
  ~FakePeerLink() override;

  std::size_t max_message_size() const override;
  asio::awaitable<Result<std::string>> create_offer() override;
  asio::awaitable<Status> set_local_description(std::string sdp) override;
  asio::awaitable<Status> set_remote_description(std::string sdp) override;
  asio::awaitable<std::optional<std::string>> local_description() override;
  asio::awaitable<std::optional<std::string>> remote_description() override;
  asio::awaitable<Status> add_remote_candidate(RemoteCandidate candidate) override;
  asio::awaitable<Status> send(ChannelKind channel, std::span<const std::uint8_t> message) override;
  asio::awaitable<Result<std::shared_ptr<VideoTrack>>> add_video_track(VideoTrackSpec spec) override;
  asio::awaitable<void> close() override;

  // --- the test's side: what the link was asked to do
  const PeerConfig& config() const { return config_; }
  std::vector<Sent> sent() const;
  std::vector<RemoteCandidate> added_candidates() const;  // handed to the "stack", in order
  std::vector<std::shared_ptr<FakeVideoTrack>> tracks() const;
  int offers_created() const;
  int close_count() const;

  // --- the test's side: scripting the stack
  // The next call of `operation` fails with the stack's text `stack_text` (the link adds its
  // Spanish phrase as the real one does).
  void fail_next(FakeOperation operation, std::string stack_text);
  // add_video_track fails for this display with "creando el track de video: <text>".
  void fail_track(const std::string& display_id, std::string stack_text);
  // The DTLS fingerprint written into the offers from now on.
  void set_fingerprint(std::string fingerprint);

  // The stack's reports, as the real transport would turn them into events.
  PeerEvents& events() { return *events_; }
  void open_channels();  // control, input, bulk
  void receive(ChannelKind channel, std::span<const std::uint8_t> bytes);
  void local_candidate(std::string line, std::optional<std::string> sdp_mid = "0",
                       std::optional<std::uint32_t> sdp_mline_index = 0);
  void ice_state(IceConnectionState state);

 private:
  std::optional<std::string> take_failure(FakeOperation operation);
  std::string offer_text() const;

  const PeerConfig config_;
  const std::shared_ptr<PeerEvents> events_;
  mutable std::mutex mutex_;
  std::map<FakeOperation, std::string> failures_;
  std::map<std::string, std::string> track_failures_;
  std::string fingerprint_ =
      "sha-256 4F:2A:91:0C:7D:E3:5B:18:A6:3C:F0:99:21:6E:B4:57:C8:0D:3A:E2:71:5F:9B:46:12:AD:E8:33:70:C5:1B:8E";
  std::optional<std::string> local_;
  std::optional<std::string> remote_;
  std::size_t max_message_size_ = kDefaultRemoteMaxMessageSize;
  std::vector<RemoteCandidate> early_candidates_;
  std::vector<RemoteCandidate> added_candidates_;
  std::vector<Sent> sent_;
  std::vector<std::shared_ptr<FakeVideoTrack>> tracks_;
  std::map<ChannelKind, std::string> lost_;  // channels whose send the "stack" refused
  int offers_ = 0;
  int closes_ = 0;
};

class FakePeerFactory final : public PeerFactory {
 public:
  asio::awaitable<Result<std::shared_ptr<PeerLink>>> create_peer(PeerConfig config) override;

  // The next create_peer fails with this error, as the real factory words it (for example
  // "creando el canal de input: <text>").
  void fail_next(Error error);
  // The DTLS fingerprint of the links made from now on (FakePeerLink::set_fingerprint).
  void set_fingerprint(std::string fingerprint);
  std::shared_ptr<FakePeerLink> last_link() const;
  std::size_t links_created() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
  std::optional<std::string> fingerprint_;
  std::vector<std::shared_ptr<FakePeerLink>> links_;
};

}  // namespace quelto::agent::rtc
