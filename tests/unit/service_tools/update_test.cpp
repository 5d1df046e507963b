#include "agent/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <boost/asio/io_context.hpp>

#include <sstream>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "platform/files.hpp"
#include "signaling/queue.hpp"
#include "support/temp_dir.hpp"
#include "unit/agent/coro_test_util.hpp"
#include "update_server.hpp"

namespace quelto::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// RFC 8032, section 7.1, TEST 2: the key pair, the one-byte message 0x72 and its signature.
constexpr std::string_view kRfcSeedHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kRfcPublicKey = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
constexpr std::string_view kRfcMessage = "\x72";
constexpr std::string_view kRfcSignature =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";

std::string signed_by_rfc_key(std::string_view body) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(kRfcSeedHex.substr(2 * i, 2)), nullptr, 16));
  const auto identity = crypto::DeviceIdentity::from_seed(seed).value();
  const auto signature =
      identity.sign_with_domain("", {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return base64::encode(signature);
}

std::string manifest(std::string_view version, std::string_view url, std::uint64_t bytes, std::string_view firma) {
  return json::write(json::Value{{"version", version}, {"url", url}, {"bytes", bytes}, {"firma", firma}}).value();
}

TEST(UpdateVersions, PiecesThatAreNotNumbersCountAsZero) {
  EXPECT_EQ(parse_u32_list("1.+2. 3 .x.-4.4294967295.4294967296."),
            (std::vector<std::uint32_t>{1, 2, 3, 0, 0, 4294967295u, 0, 0}));
  EXPECT_EQ(parse_u32_list(""), std::vector<std::uint32_t>{0});
}

TEST(UpdateVersions, OnlyAGreaterVersionIsNewer) {
  const std::pair<const char*, bool> cases[] = {
      {"0.2.0", false}, {"0.2", false},       {"0.2.0.0", false}, {"0.2.1", true},       {"0.10.0", true},
      {"1", true},      {"v0.3.0", true},     {"0.1.9", false},   {"0.2.1-beta", false}, {" 0 . 3 ", true},
      {"+0.+3", true},  {"0.4294967296", false}, {"", false},     {"0.2.0.1", true},
  };
  for (const auto& [offered, newer] : cases) EXPECT_EQ(is_newer_version(offered, "0.2.0"), newer) << offered;
}

TEST(UpdateManifest, ReadsTheFourKeysStrictly) {
  const auto good = parse_manifest(R"({"firma":"Zg==","bytes":12,"url":"https://x/a","version":"0.3.0","otra":1})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->version, "0.3.0");
  EXPECT_EQ(good->url, "https://x/a");
  EXPECT_EQ(good->bytes, 12u);
  EXPECT_EQ(good->firma, "Zg==");
  for (const char* bad : {R"({"version":"1","url":"u","bytes":"12","firma":"f"})",
                          R"({"version":"1","url":"u","bytes":12})",
                          R"({"version":"1","version":"2","url":"u","bytes":12,"firma":"f"})",
                          R"({"version":"1","url":"u","bytes":-1,"firma":"f"})", "<html>404</html>"}) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

std::string contents(const fs::path& file) { return platform::read_file(file).value_or("<missing>"); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::write_file_atomic(exe_, std::string_view("running")));
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  quelto::testing::TempDir dir_{"quelto-update"};
  fs::path exe_ = dir_.path() / "quelto-agent";
};

TEST_F(SwapTest, TheRunningExecutableBecomesThePreviousOne) {
  ASSERT_TRUE(platform::write_file_atomic(dir_.path() / "quelto-agent.anterior", std::string_view("older")));
  log::CaptureSink logs;
  ASSERT_TRUE(swap_executable(bytes_of("fresh"), exe_));
  EXPECT_EQ(contents(exe_), "fresh");
  EXPECT_EQ(contents(dir_.path() / "quelto-agent.anterior"), "running");
  EXPECT_FALSE(fs::exists(dir_.path() / "quelto-agent.nuevo"));
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(logs.contains("binario actualizado; el anterior queda por si el nuevo no arranca"));
  EXPECT_EQ(logs.records().back().fields[0].value, exe_.string());
  EXPECT_EQ(logs.records().back().fields[1].value, (dir_.path() / "quelto-agent.anterior").string());
}

TEST_F(SwapTest, AnExecutableThatNeverRanIsReplacedAndThePreviousOneKept) {
  ASSERT_TRUE(swap_executable(bytes_of("first"), exe_));
  ASSERT_TRUE(swap_executable(bytes_of("second"), exe_, true));
  EXPECT_EQ(contents(exe_), "second");
  EXPECT_EQ(contents(dir_.path() / "quelto-agent.anterior"), "running");
}

TEST_F(SwapTest, ADestinationWithoutFolderIsRefused) {
  const Status swapped = swap_executable(bytes_of("x"), "quelto-agent");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().to_string(), "el destino no tiene directorio");
}

TEST_F(SwapTest, AnUnwritableNewFileLeavesTheExecutableAlone) {
  fs::create_directories(dir_.path() / "quelto-agent.nuevo" / "blocked");
  const Status swapped = swap_executable(bytes_of("x"), exe_);
  ASSERT_FALSE(swapped);
  EXPECT_THAT(swapped.error().to_string(), StartsWith("escribiendo " + (dir_.path() / "quelto-agent.nuevo").string() + ": "));
  EXPECT_EQ(contents(exe_), "running");
}

TEST_F(SwapTest, AMissingExecutableIsReplacedByTheNewFileWithDefaultPermissions) {
  fs::remove(exe_);
  ASSERT_TRUE(swap_executable(bytes_of("fresh"), exe_)) << "nothing to keep, nothing to fail";
  EXPECT_EQ(contents(exe_), "fresh");
  EXPECT_FALSE(fs::exists(dir_.path() / "quelto-agent.nuevo"));
  EXPECT_FALSE(fs::exists(dir_.path() / "quelto-agent.anterior"));
}

TEST_F(SwapTest, AnExecutableWhosePermissionsCannotBeReadIsTheOneBlamed) {
  fs::remove(exe_);
  fs::create_symlink("quelto-agent", exe_);  // a loop: every look at it fails
  const Status swapped = swap_executable(bytes_of("x"), exe_);
  ASSERT_FALSE(swapped);
  EXPECT_THAT(swapped.error().to_string(), StartsWith("leyendo los permisos de " + exe_.string() + ": "));
  EXPECT_TRUE(fs::is_symlink(exe_));
}

// A temporary "executable", the HTTPS server and a checker that trusts only its CA.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() : server_(dir_.path() / "server") {
    fs::create_directories(dir_.path() / "bin");
    EXPECT_TRUE(platform::write_file_atomic(exe_, std::string_view("good old agent")));
  }

  UpdateSettings settings(std::string key = std::string(kRfcPublicKey)) const {
    return UpdateSettings{.public_key = std::move(key),
                          .running_version = "0.2.0",
                          .executable = exe_,
                          .ca_file = server_.ca_file(),
                          .limits = {.connect = 2s, .stall = 1s, .manifest = 3s, .download = 20s}};
  }

  Result<UpdateOutcome> check(UpdateChecker& checker, const std::string& url, bool session_open = false) {
    return testing::run_coroutine(io_, checker.check_for_update(url, session_open));
  }
  Result<UpdateOutcome> check_once(const std::string& manifest_text) {
    server_.put("manifest.json", manifest_text);
    UpdateChecker checker(settings());
    return check(checker, server_.url("manifest.json"));
  }
  std::string error_of(const Result<UpdateOutcome>& outcome) { return outcome ? "<ok>" : outcome.error().to_string(); }

  std::string previous() const { return contents(dir_.path() / "bin" / "quelto-agent.anterior"); }

  boost::asio::io_context io_;
  quelto::testing::TempDir dir_{"quelto-update"};
  fs::path exe_ = dir_.path() / "bin" / "quelto-agent";
  quelto::testing::UpdateServer server_;
};

TEST_F(UpdateCheckTest, AGoodUpdateIsVerifiedAndPutInPlace) {
  log::CaptureSink logs;
  server_.put("agent.bin", kRfcMessage);
  const auto outcome = check_once(manifest("0.3.0", server_.url("agent.bin"), 1, kRfcSignature));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, UpdateOutcome::installed);
  EXPECT_EQ(contents(exe_), kRfcMessage);
  EXPECT_EQ(previous(), "good old agent");
  EXPECT_THAT(server_.requests(), ::testing::ElementsAre("/manifest.json", "/agent.bin"));
  EXPECT_TRUE(logs.contains("bajando una versión nueva"));
  EXPECT_TRUE(logs.contains("actualización instalada; se aplica en el próximo arranque del servicio"));
}

TEST_F(UpdateCheckTest, AVersionAlreadyPutInPlaceIsNotInstalledAgain) {
  server_.put("manifest.json", manifest("0.3.0", server_.url("agent.bin"), 1, kRfcSignature));
  server_.put("agent.bin", kRfcMessage);
  UpdateChecker checker(settings());
  ASSERT_EQ(check(checker, server_.url("manifest.json")).value(), UpdateOutcome::installed);
  EXPECT_EQ(checker.pending_version(), "0.3.0");

  const auto again = check(checker, server_.url("manifest.json"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, UpdateOutcome::nothing_to_do);
  EXPECT_THAT(server_.requests(), ::testing::ElementsAre("/manifest.json", "/agent.bin", "/manifest.json"));
  EXPECT_EQ(previous(), "good old agent");

  // A still newer version replaces the one that never ran; the good old one stays.
  server_.put("agent4.bin", "version four");
  server_.put("manifest.json", manifest("0.4.0", server_.url("agent4.bin"), 12, signed_by_rfc_key("version four")));
  ASSERT_EQ(check(checker, server_.url("manifest.json")).value(), UpdateOutcome::installed);
  EXPECT_EQ(contents(exe_), "version four");
  EXPECT_EQ(previous(), "good old agent");
  EXPECT_EQ(checker.pending_version(), "0.4.0");
}

TEST_F(UpdateCheckTest, NothingIsTriedWhileASessionIsOpen) {
  log::set_filter(*log::Filter::parse("trace"));
  log::CaptureSink logs;
  UpdateChecker checker(settings());
  const auto outcome = check(checker, server_.url("manifest.json"), true);
  log::set_filter(log::Filter::default_filter());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, UpdateOutcome::nothing_to_do);
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_TRUE(logs.contains("hay una sesión abierta: la actualización espera"));
  EXPECT_EQ(logs.records().back().level, log::Level::debug);
}

TEST_F(UpdateCheckTest, ABuildWithoutKeyOrAnUpdateUrlChecksNothing) {
  UpdateChecker no_key(settings(""));
  EXPECT_EQ(check(no_key, server_.url("manifest.json")).value(), UpdateOutcome::nothing_to_do);
  UpdateChecker with_key(settings());
  EXPECT_EQ(check(with_key, "").value(), UpdateOutcome::nothing_to_do);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheckTest, AnOlderOrEqualVersionIsNotDownloaded) {
  for (const char* version : {"0.2.0", "0.1.9", "0.2.1-beta"}) {
    EXPECT_EQ(check_once(manifest(version, server_.url("agent.bin"), 1, kRfcSignature)).value(),
              UpdateOutcome::nothing_to_do);
  }
  EXPECT_THAT(server_.requests(), ::testing::Each("/manifest.json"));
}

TEST_F(UpdateCheckTest, BadSignaturesInstallNothing) {
  server_.put("agent.bin", "other bytes");
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kRfcSignature), "la firma del binario no valida contra la clave de este agente. No se instala nada."},
      {base64::encode(std::vector<std::uint8_t>(63, 1)), "la firma no mide 64 bytes"},
      {"no es base64", "la firma no es base64: codificación inválida en firma"},
  };
  for (const auto& [firma, error] : cases) {
    EXPECT_EQ(error_of(check_once(manifest("0.3.0", server_.url("agent.bin"), 11, firma))), error);
  }
  // An error page where the executable should be reaches the signature check too.
  EXPECT_EQ(error_of(check_once(manifest("0.3.0", server_.url("missing.bin"), 1, kRfcSignature))),
            "la firma del binario no valida contra la clave de este agente. No se instala nada.");
  EXPECT_EQ(contents(exe_), "good old agent");
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "quelto-agent.anterior"));
}

TEST_F(UpdateCheckTest, TheReleaseKeyIsCheckedAtEachUse) {
  server_.put("agent.bin", kRfcMessage);
  server_.put("manifest.json", manifest("0.3.0", server_.url("agent.bin"), 1, kRfcSignature));
  const std::pair<std::string, std::string> cases[] = {
      {"%%%", "la clave de actualización no es base64: codificación inválida en clave de actualización"},
      {base64::encode(std::vector<std::uint8_t>(31, 7)), "la clave de actualización no mide 32 bytes"},
      {base64::encode(std::vector<std::uint8_t>(32, 0)), "la clave de actualización no es válida: clave pública inválida"},
  };
  for (const auto& [key, error] : cases) {
    UpdateChecker checker(settings(key));
    EXPECT_EQ(error_of(check(checker, server_.url("manifest.json"))), error) << key;
  }
  EXPECT_EQ(contents(exe_), "good old agent");
}

TEST_F(UpdateCheckTest, SizesAreBoundedInTheManifestAndInTheBody) {
  EXPECT_EQ(error_of(check_once(manifest("0.3.0", server_.url("agent.bin"), 0, kRfcSignature))),
            "el manifiesto anuncia 0 bytes, que no es un agente");
  EXPECT_EQ(error_of(check_once(manifest("0.3.0", server_.url("agent.bin"), 67108865, kRfcSignature))),
            "el manifiesto anuncia 67108865 bytes, que no es un agente");
  // 64 MiB is accepted (and then fails its signature); one byte more is refused,
  // whatever the manifest announced.
  EXPECT_EQ(error_of(check_once(manifest("0.3.0", server_.url("zeros/67108864"), 1, kRfcSignature))),
            "la firma del binario no valida contra la clave de este agente. No se instala nada.");
  EXPECT_EQ(error_of(check_once(manifest("0.3.0", server_.url("zeros/67108865"), 67108864, kRfcSignature))),
            "el binario que llegó pesa más de lo aceptable");
  EXPECT_EQ(contents(exe_), "good old agent");
}

TEST_F(UpdateCheckTest, AManifestThatIsNotTheExpectedJsonIsReportedAsSuch) {
  UpdateChecker checker(settings());
  // 404 page.
  EXPECT_THAT(error_of(check(checker, server_.url("missing.json"))),
              StartsWith("el manifiesto no es el JSON que se esperaba: "));
  server_.put("text.json", R"({"version":"0.3.0","url":"u","bytes":"1","firma":"f"})");
  EXPECT_THAT(error_of(check(checker, server_.url("text.json"))), StartsWith("el manifiesto no es el JSON que se esperaba: "));
}

TEST_F(UpdateCheckTest, AServerThatCannotBeReachedOrTrustedFailsTheRequest) {
  UpdateChecker checker(settings());
  EXPECT_THAT(error_of(check(checker, "esto no es una URL")), StartsWith("pidiendo el manifiesto de actualización: "));
  EXPECT_THAT(error_of(check(checker, "https://127.0.0.1:1/manifest.json")),
              StartsWith("pidiendo el manifiesto de actualización: "));
  // With the system's trust store the test CA's certificate is not trusted.
  auto untrusted = settings();
  untrusted.ca_file.clear();
  UpdateChecker wary(untrusted);
  EXPECT_THAT(error_of(check(wary, server_.url("manifest.json"))), StartsWith("pidiendo el manifiesto de actualización: "));
}

TEST_F(UpdateCheckTest, ASilentServerCannotHoldTheLoop) {
  UpdateChecker checker(settings());
  EXPECT_THAT(error_of(check(checker, server_.url("silent"))), StartsWith("pidiendo el manifiesto de actualización: "));
  EXPECT_THAT(error_of(check_once(manifest("0.3.0", server_.url("silent"), 1, kRfcSignature))),
              StartsWith("bajando el binario nuevo: "));
}

// The loop's tick: the notice on the console when installed, a WARN line on an error.
class UpdateTickTest : public UpdateCheckTest {
 protected:
  UpdateTickTest() {
    const fs::path data = dir_.path() / "data";
    identity_.emplace(*crypto::load_or_create_identity(data));
    credentials_.emplace(*crypto::load_credentials(data, crypto::kTrustTokenKdfParams));
    lockout_.emplace(crypto::load_lockout_registry(data, system_wall_clock().now_unix_ms()));
    auto [outgoing, receiver] = signaling::make_queue<signaling::Envelope>(io_.get_executor(), 32);
    client_.emplace(std::move(outgoing), nullptr);
    outgoing_ = std::move(receiver);
  }

  void tick(const std::string& url) {
    ServiceState state{.data_dir = dir_.path(),
                       .update_url = url,
                       .signaling = *client_,
                       .signal_events = std::nullopt,
                       .identity_store = *identity_,
                       .credentials = *credentials_,
                       .lockout = *lockout_,
                       .console = console_};
    testing::run_coroutine(io_, update_tick(checker_)(state));
  }

  std::shared_ptr<UpdateChecker> checker_ = std::make_shared<UpdateChecker>(settings());
  std::optional<crypto::AgentIdentity> identity_;
  std::optional<crypto::Credentials> credentials_;
  std::optional<crypto::LockoutRegistry> lockout_;
  std::optional<signaling::SignalingClient> client_;
  std::optional<signaling::QueueReceiver<signaling::Envelope>> outgoing_;
  std::ostringstream console_;
};

TEST_F(UpdateTickTest, AnInstalledUpdateIsAnnouncedOnTheConsole) {
  server_.put("agent.bin", kRfcMessage);
  server_.put("manifest.json", manifest("0.3.0", server_.url("agent.bin"), 1, kRfcSignature));
  tick(server_.url("manifest.json"));
  EXPECT_EQ(console_.str(), "\n  Se instaló una versión nueva. Se aplica cuando el servicio se reinicie.\n\n");
  tick(server_.url("manifest.json"));  // nothing to do: nothing printed
  EXPECT_EQ(console_.str(), "\n  Se instaló una versión nueva. Se aplica cuando el servicio se reinicie.\n\n");
}

TEST_F(UpdateTickTest, AFailedCheckIsLoggedAsAWarning) {
  log::CaptureSink logs;
  tick(server_.url("missing.json"));
  EXPECT_EQ(console_.str(), "");
  ASSERT_TRUE(logs.contains("no se pudo revisar si hay actualizaciones"));
  const auto record = logs.records().back();
  EXPECT_EQ(record.level, log::Level::warn);
  EXPECT_EQ(record.target, "quelto_agent");
  EXPECT_EQ(record.fields[0].name, "error");
  EXPECT_THAT(record.fields[0].value, StartsWith("el manifiesto no es el JSON que se esperaba: "));
}

}  // namespace
}  // namespace quelto::agent
