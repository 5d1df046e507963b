#include "agent/options.hpp"

#include <charconv>
#include <limits>

#include "agent/version.hpp"
#include "platform/test_knobs.hpp"

namespace quelto::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsageBody = R"(

USO:
    quelto-agent [OPCIONES]

OPCIONES:
    --signal <URL>            URL del signaling  [ws://127.0.0.1:8080/ws]
    --name <NOMBRE>           Nombre del equipo  [el hostname]
    --data-dir <RUTA>         Dónde guardar la identidad y las credenciales
    --set-unattended <CLAVE>  Habilita el acceso desatendido (mínimo 16 caracteres)
    --codigo-unico            Emite un código de acceso por única vez y sale
    --solo-ver                Con --codigo-unico: el invitado ve pero no controla
    --rotacion-horas <N>      Cada cuántas horas rota la contraseña de sesión.
                              0 la deja fija.  [24]
    --actualizaciones <URL>   Manifiesto de actualizaciones. El binario nuevo se
                              verifica contra la clave compilada en este agente;
                              sin clave, esto no hace nada. Nunca actualiza en
                              medio de una sesión ni se reinicia solo.
    --version
    --help

El agente genera su par de claves en el primer arranque y se registra en el
signaling, que le asigna un device ID de 9 dígitos. En reposo no captura ni
codifica nada: la captura arranca sólo cuando alguien se conecta y verifica
su credencial.
)";

std::string default_name(const platform::Environment& environment) {
  if (auto hostname = environment("HOSTNAME")) return *hostname;
  if (auto computername = environment("COMPUTERNAME")) return *computername;
  return "Equipo";
}

// An optional "+" and one or more ASCII digits whose number fits in 64 bits.
std::optional<std::uint64_t> parse_hours(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An option followed by its value; `set` refuses a bad value, which gives the same text
// as a missing one.
struct ValueOption {
  std::string_view name;
  std::string_view error;
  bool (*set)(AgentConfig&, const std::string&);
};

constexpr ValueOption kValueOptions[] = {
    {"--signal", "--signal necesita una URL", [](AgentConfig& c, const std::string& v) { c.signal = v; return true; }},
    {"--name", "--name necesita un valor", [](AgentConfig& c, const std::string& v) { c.name = v; return true; }},
    {"--data-dir", "--data-dir necesita una ruta", [](AgentConfig& c, const std::string& v) { c.data_dir = v; return true; }},
    {"--set-unattended", "--set-unattended necesita una contraseña",
     [](AgentConfig& c, const std::string& v) { c.set_unattended = v; return true; }},
    {"--rotacion-horas", "--rotacion-horas necesita un número",
     [](AgentConfig& c, const std::string& v) {
       const auto hours = parse_hours(v);
       if (hours) c.rotation_hours = *hours;
       return hours.has_value();
     }},
    {"--actualizaciones", "--actualizaciones necesita una URL",
     [](AgentConfig& c, const std::string& v) { c.update_url = v; return true; }},
};

const ValueOption* find_value_option(std::string_view arg) {
  for (const auto& option : kValueOptions) {
    if (option.name == arg) return &option;
  }
  return nullptr;
}

}  // namespace

fs::path default_data_dir(const platform::Environment& environment) {
  const auto local = platform::known_folder(platform::KnownFolder::local_app_data, environment);
  const auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data, environment);
  if (!local || !roaming) return ".quelto";
  return *roaming / "tarvo" / "quelto" / "data";
}

AgentConfig default_config(const platform::Environment& environment) {
  AgentConfig config;
  config.signal = kBuiltinSignal;
  config.name = default_name(environment);
  config.data_dir = default_data_dir(environment);
  config.update_url = QUELTO_DEFAULT_UPDATE_URL;
  return config;
}

Result<ParsedOptions> parse_options(std::span<const std::string> args, const platform::Environment& environment) {
  AgentConfig config = default_config(environment);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const ValueOption* option = find_value_option(arg)) {
      // The value is the next argument, whatever it looks like.
      if (i + 1 >= args.size() || !option->set(config, args[i + 1])) return fail(std::string(option->error));
      ++i;
    } else if (arg == "--codigo-unico") {
      config.one_time_code = true;
    } else if (arg == "--solo-ver") {
      config.view_only = true;
    } else if (arg == "--version") {
      return PrintAndExit{version_line()};
    } else if (arg == "--help" || arg == "-h") {
      return PrintAndExit{usage_text()};
    } else {
      return fail("opción desconocida: " + arg + ". Probá --help");
    }
  }
  // A test build refuses a test variable it cannot read instead of running with a guess.
  if (auto knobs = platform::read_test_knobs(environment); !knobs) return fail(std::move(knobs.error()));
  return config;
}

std::string usage_text() { return "quelto-agent " + std::string(kVersion) + " — agente host de Quelto" + std::string(kUsageBody); }

std::string version_line() { return "quelto-agent " + std::string(kVersion) + "\n"; }

std::chrono::seconds rotation_period(std::uint64_t hours) {
  constexpr std::uint64_t kHour = 3600;
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(hours > kMax / kHour ? kMax : hours * kHour);
}

}  // namespace quelto::agent
