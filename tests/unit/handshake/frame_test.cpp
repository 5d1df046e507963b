#include "crypto/frame.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "crypto/session_keys.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::crypto {
namespace {

using testing::bytes_of;

constexpr std::uint64_t kLastSequence = kFramesPerEpoch - 1;  // 16,777,215

std::array<std::uint8_t, 32> root_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  return key;
}

// ---- channel ciphers ----

TEST(ChannelCiphers, EachKindOnceInAnyOrder) {
  auto pair = testing::run_key_exchange(DeviceIdentity::generate(), DeviceIdentity::generate(), testing::sample_context());
  ASSERT_TRUE(pair);
  for (const auto kind : {ChannelKind::bulk, ChannelKind::control, ChannelKind::input}) {
    auto first = take_channel(pair->agent, kind);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->send.channel(), kind);
    EXPECT_EQ(first->send.epoch(), 0u);
    EXPECT_EQ(first->send.sequence(), 0u);
  }
  for (const auto kind : {ChannelKind::control, ChannelKind::input, ChannelKind::bulk}) {
    auto again = take_channel(pair->agent, kind);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CryptoError::Kind::ChannelAlreadyTaken);
    EXPECT_EQ(again.error().display(), fmt::format("el canal {} ya fue entregado", channel_label(kind)));
  }
}

TEST(ChannelCiphers, AgentAndViewerDirectionsPair) {
  auto pair = testing::run_key_exchange(DeviceIdentity::generate(), DeviceIdentity::generate(), testing::sample_context());
  ASSERT_TRUE(pair);
  for (const auto kind : {ChannelKind::control, ChannelKind::input, ChannelKind::bulk}) {
    auto agent = take_channel(pair->agent, kind);
    auto viewer = take_channel(pair->viewer, kind);
    ASSERT_TRUE(agent && viewer);
    EXPECT_EQ(agent->send.direction(), Direction::host_to_viewer);
    EXPECT_EQ(viewer->send.direction(), Direction::viewer_to_host);
    EXPECT_TRUE(std::ranges::equal(agent->send.key(), viewer->receive.key()));
    EXPECT_TRUE(std::ranges::equal(agent->receive.key(), viewer->send.key()));
    EXPECT_FALSE(std::ranges::equal(agent->send.key(), agent->receive.key()));

    auto frame = seal_frame(viewer->send, PayloadKind::json, std::string_view("{\"t\":\"ping\"}"));
    ASSERT_TRUE(frame);
    auto opened = open_frame(agent->receive, *frame);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), "{\"t\":\"ping\"}");
  }
}

TEST(ChannelCiphers, KeysDifferPerEpochAndChannel) {
  const auto root = root_key();
  const auto e0 = derive_channel_key(root, Direction::host_to_viewer, ChannelKind::control, 0);
  const auto e1 = derive_channel_key(root, Direction::host_to_viewer, ChannelKind::control, 1);
  const auto bulk = derive_channel_key(root, Direction::host_to_viewer, ChannelKind::bulk, 0);
  EXPECT_FALSE(e0 == e1);
  EXPECT_FALSE(e0 == bulk);
  // The epoch enters as four raw bytes: epoch 0x31 ("1" in ASCII) is not epoch 1.
  EXPECT_FALSE(e1 == derive_channel_key(root, Direction::host_to_viewer, ChannelKind::control, 0x31));
}

// ---- sealing and opening ----

class Frames : public ::testing::Test {
 protected:
  DirectionState sender_{Direction::viewer_to_host, root_key(), ChannelKind::control};
  DirectionState receiver_{Direction::viewer_to_host, root_key(), ChannelKind::control};

  // A frame sealed at any position, as the peer would send it there.
  std::vector<std::uint8_t> frame_at(std::uint32_t epoch, std::uint64_t sequence, std::string_view text = "x") {
    DirectionState peer(Direction::viewer_to_host, root_key(), ChannelKind::control);
    set_position_for_testing(peer, epoch, sequence);
    return *seal_frame(peer, PayloadKind::json, text);
  }

  void expect_position(std::uint32_t epoch, std::uint64_t sequence) {
    EXPECT_EQ(receiver_.epoch(), epoch);
    EXPECT_EQ(receiver_.sequence(), sequence);
  }
};

TEST_F(Frames, EmptyPayloadAndKinds) {
  auto empty = seal_frame(sender_, PayloadKind::binary, std::span<const std::uint8_t>());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kFrameOverhead);
  EXPECT_EQ(empty->size(), 30u);
  auto opened = open_frame(receiver_, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->is_binary());
  EXPECT_TRUE(opened->payload.empty());

  auto json = seal_frame(sender_, PayloadKind::json, std::string_view("{}"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->size(), 32u);
  EXPECT_EQ((*json)[0], 1);
  EXPECT_EQ((*json)[12], 1);  // sequence 1
  opened = open_frame(receiver_, *json);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->is_json());
  expect_position(0, 2);
}

TEST_F(Frames, OtherKindBytesAreReportedNotRefused) {
  // A peer may seal any kind byte; the frame layer passes it on.
  DirectionState peer(Direction::viewer_to_host, root_key(), ChannelKind::control);
  auto sealed = seal_frame(peer, static_cast<PayloadKind>(7), std::string_view("abc"));
  ASSERT_TRUE(sealed);
  auto opened = open_frame(receiver_, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind_byte, 7);
  EXPECT_FALSE(opened->is_json() || opened->is_binary());
}

TEST_F(Frames, EpochChangesAfterTwoToTheTwentyFourFrames) {
  set_position_for_testing(sender_, 0, kLastSequence);
  set_position_for_testing(receiver_, 0, kLastSequence);
  auto last = seal_frame(sender_, PayloadKind::json, std::string_view("a"));
  auto next = seal_frame(sender_, PayloadKind::json, std::string_view("b"));
  ASSERT_TRUE(last && next);
  EXPECT_EQ(std::vector<std::uint8_t>(last->begin(), last->begin() + 13),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff}));
  EXPECT_EQ(std::vector<std::uint8_t>(next->begin(), next->begin() + 13),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::ranges::equal(sender_.key(), derive_channel_key(root_key(), Direction::viewer_to_host,
                                                                   ChannelKind::control, 1)
                                                    .span()));
  ASSERT_TRUE(open_frame(receiver_, *last));
  ASSERT_TRUE(open_frame(receiver_, *next));
  expect_position(1, 1);
}

TEST_F(Frames, NonceExhaustedAtTheLastEpoch) {
  constexpr auto kLastEpoch = std::numeric_limits<std::uint32_t>::max();
  set_position_for_testing(sender_, kLastEpoch, kLastSequence);
  ASSERT_TRUE(seal_frame(sender_, PayloadKind::json, std::string_view("last")));
  for (int i = 0; i < 2; ++i) {
    auto exhausted = seal_frame(sender_, PayloadKind::json, std::string_view("x"));
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().display(), "espacio de nonce agotado: hace falta un rekey");
    EXPECT_EQ(sender_.epoch(), kLastEpoch);
    EXPECT_EQ(sender_.sequence(), kFramesPerEpoch);
  }
}

TEST_F(Frames, PayloadBeyondTheCipherLimit) {
  set_position_for_testing(sender_, 0, kFramesPerEpoch);
  const std::uint8_t byte = 0;
  // Only the length is looked at before the refusal: nothing is read past `byte`.
  const std::span<const std::uint8_t> huge(&byte, 274'877'906'880 - 1);
  auto refused = seal_frame(sender_, PayloadKind::binary, huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CryptoError::Kind::EncryptionFailed);
  // The epoch change stays; the sequence does not move.
  EXPECT_EQ(sender_.epoch(), 1u);
  EXPECT_EQ(sender_.sequence(), 0u);
}

// The receiver's order rules, and what each failure leaves behind.
TEST_F(Frames, OrderTable) {
  struct Case {
    std::string name;
    std::uint32_t start_epoch;
    std::uint64_t start_sequence;
    std::uint32_t epoch;
    std::uint64_t sequence;
    bool tamper;
    std::string error;  // empty: accepted
    std::uint32_t after_epoch;
    std::uint64_t after_sequence;
  };
  const Case cases[] = {
      {"next in order", 0, 7, 0, 7, false, "", 0, 8},
      {"gap", 0, 7, 0, 8, false, "número de secuencia inválido: se esperaba 7, llegó 8", 0, 7},
      {"repeat", 0, 7, 0, 6, false, "número de secuencia inválido: se esperaba 7, llegó 6", 0, 7},
      {"older epoch", 3, 2, 2, 2, false, "número de secuencia inválido: se esperaba 2, llegó 2", 3, 2},
      {"next epoch at any sequence", 0, 12345, 1, 0, false, "", 1, 1},
      {"64 epochs ahead", 10, 0, 74, 0, false, "", 74, 1},
      {"65 epochs ahead", 10, 9, 75, 0, false, "número de secuencia inválido: se esperaba 9, llegó 0", 10, 9},
      {"next epoch, not its first frame", 0, 3, 1, 5, false, "número de secuencia inválido: se esperaba 0, llegó 5", 1, 0},
      {"bad tag", 0, 7, 0, 7, true, "fallo al descifrar", 0, 7},
      {"bad tag in a later epoch", 0, 7, 2, 0, true, "fallo al descifrar", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_position_for_testing(receiver_, c.start_epoch, c.start_sequence);
    auto frame = frame_at(c.epoch, c.sequence);
    if (c.tamper) frame.back() ^= 1;
    auto opened = open_frame(receiver_, frame);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << opened.error().display();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().display(), c.error);
    }
    expect_position(c.after_epoch, c.after_sequence);
  }
  // After moving ahead on a failed frame, the new epoch's first frame still opens.
  set_position_for_testing(receiver_, 0, 3);
  ASSERT_FALSE(open_frame(receiver_, frame_at(1, 5)));
  EXPECT_TRUE(open_frame(receiver_, frame_at(1, 0)));
}

TEST_F(Frames, MalformedAndForeignFrames) {
  std::vector<std::uint8_t> short_frame(29, 0x02);
  auto too_short = open_frame(receiver_, short_frame);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().kind(), CryptoError::Kind::MalformedFrame);

  auto frame = frame_at(0, 0);
  frame[0] = 255;
  auto version = open_frame(receiver_, frame);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().display(), "versión de frame no soportada: 255");
  expect_position(0, 0);

  // Every header bit is covered: the version check, the order checks or the tag.
  const auto good = frame_at(0, 0);
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      DirectionState fresh(Direction::viewer_to_host, root_key(), ChannelKind::control);
      auto flipped = good;
      flipped[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_FALSE(open_frame(fresh, flipped)) << "byte " << i << " bit " << bit;
    }
  }
  // A frame of another channel or direction does not open either.
  DirectionState bulk(Direction::viewer_to_host, root_key(), ChannelKind::bulk);
  DirectionState reverse(Direction::host_to_viewer, root_key(), ChannelKind::control);
  EXPECT_FALSE(open_frame(bulk, good));
  EXPECT_FALSE(open_frame(reverse, good));
  EXPECT_TRUE(open_frame(receiver_, good));
}

TEST_F(Frames, BinaryMessages) {
  const std::vector<std::uint8_t> raw = {0, 1, 2, 0xff};
  auto sealed = seal_binary_message(sender_, "{\"t\":\"tunnel.data\"}", raw);
  ASSERT_TRUE(sealed);
  auto opened = open_frame(receiver_, *sealed);
  ASSERT_TRUE(opened && opened->is_binary());
  const auto view = split_binary_message(opened->payload);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header, "{\"t\":\"tunnel.data\"}");
  EXPECT_TRUE(std::ranges::equal(view->raw, raw));

  // An empty raw part is a header alone (a tunnel's end-of-stream marker).
  auto header_only = seal_binary_message(sender_, "{}", {});
  ASSERT_TRUE(header_only);
  opened = open_frame(receiver_, *header_only);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, (std::vector<std::uint8_t>{0, 2, '{', '}'}));

  const std::string largest(kMaxBinaryHeaderBytes, 'h');
  EXPECT_TRUE(seal_binary_message(sender_, largest, raw));
  const std::uint64_t sequence = sender_.sequence();
  auto too_long = seal_binary_message(sender_, largest + "h", raw);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "frame malformado");
  EXPECT_EQ(sender_.sequence(), sequence);
}

TEST(BinaryMessage, Split) {
  EXPECT_FALSE(split_binary_message(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(split_binary_message(std::vector<std::uint8_t>{0}));
  EXPECT_FALSE(split_binary_message(std::vector<std::uint8_t>{0, 3, 'a', 'b'}));
  const auto empty_header = split_binary_message(std::vector<std::uint8_t>{0, 0});
  ASSERT_TRUE(empty_header);
  EXPECT_TRUE(empty_header->header.empty() && empty_header->raw.empty());
  const std::vector<std::uint8_t> payload = {0, 2, 'a', 'b', 9};
  const auto view = split_binary_message(payload);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header, "ab");
  EXPECT_EQ(view->raw.size(), 1u);
}

}  // namespace
}  // namespace quelto::crypto
