#include "agent/options.hpp"

#include "agent/app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_environment.hpp"
#include "platform/test_knobs.hpp"

namespace quelto::agent {
namespace {

using testing::fake_environment;

const platform::Environment kHome = fake_environment({{"HOME", "/home/ana"}, {"HOSTNAME", "puesto-7"}});

Result<ParsedOptions> parse(std::vector<std::string> args, const platform::Environment& env = kHome) {
  return parse_options(args, env);
}

AgentConfig config_of(std::vector<std::string> args) {
  auto parsed = parse(std::move(args));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
  return std::get<AgentConfig>(*parsed);
}

TEST(Options, ATestBuildRefusesATestVariableItCannotRead) {
  const auto env = fake_environment({{"HOME", "/home/ana"}, {"QUELTO_PRUEBAS", "loopback;tiempos=1,2,tres"}});
  auto parsed = parse({"--signal", "ws://127.0.0.1:1/ws"}, env);
  if (!platform::kTestKnobsBuilt) {
    EXPECT_TRUE(parsed);  // a shipped agent does not read the variable at all
    return;
  }
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string(),
            "QUELTO_PRUEBAS no se entiende: \"tiempos=1,2,tres\" (se esperaba \"loopback\" o \"tiempos=<ms>,<ms>,<ms>\")");
}

TEST(Options, DefaultsBeforeAnyArgument) {
  const AgentConfig c = config_of({});
  // One built-in endpoint, encrypted; the local one of the usage text is text only.
  EXPECT_EQ(c.signal, kBuiltinSignal);
  EXPECT_TRUE(c.signal.starts_with("wss://") && c.signal.ends_with("/ws")) << c.signal;
  EXPECT_NE(c.signal, "ws://127.0.0.1:8080/ws");
  EXPECT_NE(usage_text().find("  [ws://127.0.0.1:8080/ws]\n"), std::string::npos);
  EXPECT_EQ(c.update_url, QUELTO_DEFAULT_UPDATE_URL);
  EXPECT_EQ(c.name, "puesto-7");
  EXPECT_EQ(c.data_dir, "/home/ana/.config/tarvo/quelto/data");
  EXPECT_FALSE(c.set_unattended);
  EXPECT_FALSE(c.one_time_code);
  EXPECT_FALSE(c.view_only);
  EXPECT_EQ(c.rotation_hours, 24u);
}

TEST(Options, ValuesAreTakenWhateverTheyLookLike) {
  const AgentConfig c = config_of({"--name", "--signal", "--data-dir", "", "--set-unattended", "-x",
                                   "--actualizaciones", "https://u/m.json", "--codigo-unico", "--solo-ver",
                                   "--codigo-unico", "--signal", "ws://a/ws", "--signal", "ws://b/ws"});
  EXPECT_EQ(c.name, "--signal");
  EXPECT_EQ(c.data_dir, "");
  EXPECT_EQ(c.set_unattended, "-x");
  EXPECT_EQ(c.update_url, "https://u/m.json");
  EXPECT_TRUE(c.one_time_code);
  EXPECT_TRUE(c.view_only);
  EXPECT_EQ(c.signal, "ws://b/ws");  // a repeated option replaces the earlier value
}

TEST(Options, RotationHours) {
  EXPECT_EQ(config_of({"--rotacion-horas", "+12"}).rotation_hours, 12u);
  EXPECT_EQ(config_of({"--rotacion-horas", "0"}).rotation_hours, 0u);
  EXPECT_EQ(config_of({"--rotacion-horas", "18446744073709551615"}).rotation_hours, 18446744073709551615u);
  for (const char* bad : {"-1", "12h", "", " 1", "1 ", "+", "++1", "18446744073709551616", "0x10", "1.5"}) {
    auto parsed = parse({"--rotacion-horas", bad});
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().to_string(), "--rotacion-horas necesita un número") << bad;
  }
}

TEST(Options, ErrorsNameTheFirstBadArgument) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--signal"}, "--signal necesita una URL"},
      {{"--name"}, "--name necesita un valor"},
      {{"--data-dir"}, "--data-dir necesita una ruta"},
      {{"--set-unattended"}, "--set-unattended necesita una contraseña"},
      {{"--rotacion-horas"}, "--rotacion-horas necesita un número"},
      {{"--actualizaciones"}, "--actualizaciones necesita una URL"},
      {{"--signal=ws://x/ws"}, "opción desconocida: --signal=ws://x/ws. Probá --help"},
      {{"--Signal", "x"}, "opción desconocida: --Signal. Probá --help"},
      {{"-hv"}, "opción desconocida: -hv. Probá --help"},
      {{"--bogus", "--help"}, "opción desconocida: --bogus. Probá --help"},
      {{"--codigo-unico", "--name"}, "--name necesita un valor"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed) << c.args[0];
    EXPECT_EQ(parsed.error().to_string(), c.error);
    EXPECT_EQ(parsed.error().chain().size(), 1u);  // no context of its own
  }
}

TEST(Options, HelpAndVersionEndTheRunWithTheirText) {
  std::ifstream file(QUELTO_SOURCE_DIR "/tests/e2e/data/usage.txt", std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  ASSERT_FALSE(expected.str().empty());
  EXPECT_EQ(usage_text(), expected.str());

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--help", "--bogus"}, {"--name", "x", "-h"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<PrintAndExit>(*parsed).text, expected.str());
  }
  auto version = parse({"--version", "--bogus"});
  ASSERT_TRUE(version);
  EXPECT_EQ(std::get<PrintAndExit>(*version).text, "quelto-agent 0.2.0\n");
}

TEST(Options, InstallationIsDecidedBeforeAnyOptionIsRead) {
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{}, Args{"--instalar"}, Args{"--help", "--instalar"}, Args{"--bogus", "--instalar"},
                           Args{"--name", "--instalar"}}) {
    EXPECT_TRUE(is_installation_run(args)) << args.size();
  }
  for (const Args& args : {Args{"--help"}, Args{"--instalar=1"}, Args{"--INSTALAR"}, Args{""}}) {
    EXPECT_FALSE(is_installation_run(args)) << args[0];
  }
}

TEST(Options, MachineName) {
  EXPECT_EQ(default_config(fake_environment({{"HOSTNAME", ""}, {"COMPUTERNAME", "PC"}})).name, "");
  EXPECT_EQ(default_config(fake_environment({{"COMPUTERNAME", "PC"}})).name, "PC");
  EXPECT_EQ(default_config(fake_environment({})).name, "Equipo");
}

TEST(Options, DefaultDataDirectory) {
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::filesystem::path expected;
  } cases[] = {
      {{{"HOME", "/home/ana"}}, "/home/ana/.config/tarvo/quelto/data"},
      {{{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/tarvo/quelto/data"},
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}}, "/cfg/tarvo/quelto/data"},
      // Either folder missing gives the relative fallback.
      {{{"XDG_CONFIG_HOME", "/cfg"}}, ".quelto"},
      {{{"HOME", "relativo"}}, ".quelto"},
      {{{"HOME", ""}}, ".quelto"},
      {{}, ".quelto"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_data_dir(fake_environment(c.env)), c.expected);
}

TEST(Options, RotationPeriodSaturates) {
  using std::chrono::seconds;
  EXPECT_EQ(rotation_period(0), seconds(0));
  EXPECT_EQ(rotation_period(24), seconds(86400));
  EXPECT_EQ(rotation_period(2562047788015215ull), seconds(2562047788015215ll * 3600));
  EXPECT_EQ(rotation_period(2562047788015216ull), seconds::max());
  EXPECT_EQ(rotation_period(18446744073709551615ull), seconds::max());
}

TEST(KnownFolders, DownloadsAndProfile) {
  const auto env = fake_environment({{"HOME", "/home/ana"}});
  EXPECT_EQ(platform::known_folder(platform::KnownFolder::profile, env), "/home/ana");
  EXPECT_EQ(platform::known_folder(platform::KnownFolder::downloads, env), "/home/ana/Downloads");
  EXPECT_EQ(platform::known_folder(platform::KnownFolder::local_app_data, env), "/home/ana/.local/share");
  EXPECT_FALSE(platform::known_folder(platform::KnownFolder::profile, fake_environment({})));
}

}  // namespace
}  // namespace quelto::agent
