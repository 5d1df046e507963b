#include "crypto/identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace quelto::crypto {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Rfc8032 {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Rfc8032 kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(DeviceIdentity, MatchesRfc8032) {
  for (const auto& v : kRfc8032) {
    auto id = identity_from_seed(hex(v.seed));
    ASSERT_TRUE(id);
    EXPECT_EQ(to_hex(id->public_key()), v.public_key);
    const auto sig = id->sign_with_domain("", hex(v.message));
    EXPECT_EQ(to_hex(sig), v.signature);
    EXPECT_TRUE(verify_signature(id->public_key(), hex(v.message), sig));
  }
}

TEST(DeviceIdentity, DomainLabelPrecedesMessage) {
  // Independent value: python3-cryptography signing b"quelto/register/v1" + bytes(range(32)).
  auto id = identity_from_seed(hex(kRfc8032[0].seed));
  std::vector<std::uint8_t> nonce(32);
  for (std::size_t i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex(id->sign_with_domain("quelto/register/v1", nonce)),
            "bce17cd787772ff1edadcb1779494bd31e88f69f51bd4587b67fe769ffbe196454742e21b8efac9eb1848abc561af1ce90df9b17c645fdcc282a78bea16b2109");
}

TEST(DeviceIdentity, SeedLength) {
  for (std::size_t len : {0u, 31u, 33u}) {
    auto id = identity_from_seed(std::vector<std::uint8_t>(len));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), CryptoError::invalid_length("clave privada", 32, len));
  }
}

TEST(Fingerprint, TextOfAFixedKey) {
  // Independent value: hashlib.sha256(b"quelto/fingerprint/v1" + public_key), first 16 bytes.
  auto id = identity_from_seed(hex(kRfc8032[0].seed));
  const std::string text = fingerprint_text(fingerprint_of(id->public_key()));
  EXPECT_EQ(text, "F7:76:D1:EA:8E:9C:8A:3B:86:25:52:6D:EE:14:7F:8B");
  EXPECT_TRUE(std::regex_match(text, std::regex("([0-9A-F]{2}:){15}[0-9A-F]{2}")));
}

TEST(PublicKeyFromBase64, Failures) {
  auto id = identity_from_seed(hex(kRfc8032[0].seed));
  const std::string padded = base64::encode(id->public_key());
  ASSERT_EQ(padded.size(), 44u);
  EXPECT_EQ(*public_key_from_base64(padded), id->public_key());
  EXPECT_EQ(public_key_from_base64(padded.substr(0, 43)).error(), CryptoError::invalid_encoding("clave pública"));
  EXPECT_EQ(public_key_from_base64(base64::encode(std::vector<std::uint8_t>(31, 1))).error(),
            CryptoError::invalid_length("clave pública", 32, 31));
  // y = 2 is not on the curve.
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;
  EXPECT_EQ(public_key_from_base64(base64::encode(not_a_point)).error().kind(), CryptoError::Kind::InvalidPublicKey);
}

TEST(DeviceIdText, ParseTable) {
  struct Case {
    const char* text;
    const char* expect;  // nullptr: InvalidDeviceId
  };
  const Case cases[] = {
      {"123456789", "123456789"},   {"123.456.789", "123456789"}, {"\t123 456 789", "123456789"},
      {"123-456-789", "123456789"}, {"12345678", nullptr},        {"1234567890", nullptr},
      {"12345678a", nullptr},       {"", nullptr},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99", nullptr},
  };
  for (const auto& c : cases) {
    auto id = parse_device_id(c.text);
    if (c.expect) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(device_id_to_string(*id), c.expect);
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error().kind(), CryptoError::Kind::InvalidDeviceId);
    }
  }
}

class DataDirTest : public ::testing::Test {
 protected:
  void write(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }
  quelto::testing::TempDir temp_{"quelto-id"};
  const fs::path root_ = temp_.path();
  const fs::path dir_ = root_ / "a" / "b";
};

TEST_F(DataDirTest, CreatesThenReloadsTheSameIdentity) {
  log::set_filter(log::Filter::default_filter());
  std::string first_fp;
  {
    log::CaptureSink sink;
    auto agent = load_or_create_identity(dir_);
    ASSERT_TRUE(agent) << agent.error().to_string();
    EXPECT_FALSE(agent->device_id);
    EXPECT_EQ(fs::file_size(dir_ / "device.key"), 32u);
    EXPECT_EQ(fs::status(dir_ / "device.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    first_fp = fingerprint_text(fingerprint_of(agent->identity.public_key()));
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].message, "identidad nueva generada");
    EXPECT_EQ(sink.records()[0].target, "quelto_agent::identity");
    EXPECT_EQ(sink.records()[0].fields[0].value, first_fp);
  }
  log::CaptureSink sink;
  auto again = load_or_create_identity(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(fingerprint_text(fingerprint_of(again->identity.public_key())), first_fp);
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(DataDirTest, CorruptKeyIsReportedAndLeftUntouched) {
  fs::create_directories(dir_);
  for (std::size_t len : {31u, 33u}) {
    const std::string content(len, 'k');
    write(dir_ / "device.key", content);
    auto agent = load_or_create_identity(dir_);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().to_string(), "la clave del dispositivo está corrupta");
    EXPECT_EQ(*platform::read_file(dir_ / "device.key"), content);
  }
}

TEST_F(DataDirTest, UnreadableKeyIsAnErrorNotANewIdentity) {
  fs::create_directories(dir_ / "device.key");  // a folder where the key should be: reading fails
  auto agent = load_or_create_identity(dir_);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().outermost(), "leyendo " + (dir_ / "device.key").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "device.key"));
}

TEST_F(DataDirTest, DirectoryThatCannotBeCreated) {
  fs::create_directories(root_);
  write(root_ / "file", "x");
  auto agent = load_or_create_identity(root_ / "file" / "sub");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().outermost(), "creando " + (root_ / "file" / "sub").string());
}

TEST_F(DataDirTest, DeviceIdFileIsTrimmed) {
  fs::create_directories(dir_);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"123456789\n", "123456789"}, {"  \r\n\t ", std::nullopt}, {"\xff\xfe", std::nullopt}, {"abc", "abc"}};
  for (const auto& [content, expect] : cases) {
    write(dir_ / "device_id", content);
    auto agent = load_or_create_identity(dir_);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->device_id, expect) << content;
  }
}

TEST_F(DataDirTest, SaveDeviceIdWritesOnlyOnChange) {
  auto agent = load_or_create_identity(dir_);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(save_device_id(*agent, "123456789"));
  EXPECT_EQ(*platform::read_file(dir_ / "device_id"), "123456789");
  fs::remove(dir_ / "device_id");
  ASSERT_TRUE(save_device_id(*agent, "123456789"));
  EXPECT_FALSE(fs::exists(dir_ / "device_id"));
  ASSERT_TRUE(save_device_id(*agent, ""));
  EXPECT_EQ(agent->device_id, "");
  fs::remove_all(dir_);
  auto failed = save_device_id(*agent, "987654321");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outermost(), "guardando el device ID");
  EXPECT_EQ(agent->device_id, "");
}

}  // namespace
}  // namespace quelto::crypto
