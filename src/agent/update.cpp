#include "agent/update.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <expected>
#include <mutex>

#include <fmt/format.h>

#include "agent/version.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "crypto/identity.hpp"
#include "platform/command_runner.hpp"
#include "platform/files.hpp"

namespace quelto::agent {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kUpdatedNotice = "\n  Se instaló una versión nueva. Se aplica cuando el servicio se reinicie.\n\n";

// ---- HTTP ----

struct Fetch {
  std::chrono::milliseconds time_limit;
  std::uint64_t max_bytes;
};

struct FetchError {
  enum class Where : std::uint8_t {
    request,    // building, sending, or waiting for the response
    body,       // reading the body after the response began
    too_large,  // the body passed the bound
  };
  Where where;
  Error cause;
};

using FetchResult = std::expected<std::string, FetchError>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BoundedBody {
  std::string bytes;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
};

std::size_t append_bounded(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<BoundedBody*>(user);
  const std::size_t n = size * count;
  if (body.bytes.size() + n > body.max_bytes) {
    body.too_large = true;
    return 0;  // ends the transfer
  }
  body.bytes.append(data, n);
  return n;
}

class Easy {
 public:
  Easy() : handle_(curl_easy_init()) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (headers_) curl_slist_free_all(headers_);
    if (handle_) curl_easy_cleanup(handle_);
  }
  CURL* get() const { return handle_; }
  void accept_anything() {
    headers_ = curl_slist_append(headers_, "Accept: */*");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  }

 private:
  CURL* handle_;
  curl_slist* headers_ = nullptr;
};

long whole_seconds_at_least_one(std::chrono::milliseconds d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// GETs the URL and returns its whole body, whatever the HTTP status.
FetchResult http_get(const std::string& url, const UpdateSettings& settings, const Fetch& fetch) {
  init_curl_once();
  Easy easy;
  if (!easy.get()) return std::unexpected(FetchError{FetchError::Where::request, Error("no se pudo preparar el cliente HTTP")});
  CURL* curl = easy.get();
  BoundedBody body;
  body.max_bytes = fetch.max_bytes;
  std::array<char, CURL_ERROR_SIZE> detail{};
  const std::string user_agent = "quelto-agent/" + settings.running_version;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  easy.accept_anything();
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(fetch.time_limit.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(settings.limits.stall));
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_bounded);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());

  const CURLcode code = curl_easy_perform(curl);
  if (body.too_large) {
    return std::unexpected(FetchError{FetchError::Where::too_large, Error(fmt::format("pasa de {} bytes", fetch.max_bytes))});
  }
  if (code != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const std::string text = detail[0] != '\0' ? detail.data() : curl_easy_strerror(code);
    return std::unexpected(FetchError{status > 0 ? FetchError::Where::body : FetchError::Where::request, Error(text)});
  }
  return std::move(body.bytes);
}

// ---- signature ----

Result<crypto::PublicKey> update_public_key(std::string_view text) {
  const auto bytes = base64::decode(text);
  if (!bytes) {
    return fail(crypto::CryptoError::invalid_encoding("clave de actualización").to_error()
                    .context("la clave de actualización no es base64"));
  }
  if (bytes->size() != crypto::PublicKey{}.size()) return fail("la clave de actualización no mide 32 bytes");
  auto key = crypto::public_key_from_base64(text);
  if (!key) return fail(key.error().to_error().context("la clave de actualización no es válida"));
  return *key;
}

Status verify_update(std::span<const std::uint8_t> body, std::string_view firma, std::string_view public_key) {
  const auto key = update_public_key(public_key);
  if (!key) return fail(key.error());
  const auto signature_bytes = base64::decode(firma);
  if (!signature_bytes) {
    return fail(crypto::CryptoError::invalid_encoding("firma").to_error().context("la firma no es base64"));
  }
  crypto::Signature signature{};
  if (signature_bytes->size() != signature.size()) return fail("la firma no mide 64 bytes");
  std::ranges::copy(*signature_bytes, signature.begin());
  if (!crypto::verify_signature(*key, body, signature)) {
    return fail("la firma del binario no valida contra la clave de este agente. No se instala nada.");
  }
  return {};
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::uint32_t> parse_u32(std::string_view piece) {
  piece = text::trim_unicode_space(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<Manifiesto> parse_manifest(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kNames = {"version", "url", "bytes", "firma"};
  auto node = json::parse(text);
  if (!node) return fail(std::move(node.error()));
  auto record = json::Record::read(*node, kNames);
  if (!record) return fail(std::move(record.error()));
  Manifiesto manifest;
  auto version = record->string(0);
  if (!version) return fail(std::move(version.error()));
  auto url = record->string(1);
  if (!url) return fail(std::move(url.error()));
  auto bytes = record->integer<std::uint64_t>(2);
  if (!bytes) return fail(std::move(bytes.error()));
  auto firma = record->string(3);
  if (!firma) return fail(std::move(firma.error()));
  return Manifiesto{std::move(*version), std::move(*url), *bytes, std::move(*firma)};
}

std::vector<std::uint32_t> parse_u32_list(std::string_view text) {
  std::vector<std::uint32_t> pieces;
  for (;;) {
    const std::size_t dot = text.find('.');
    pieces.push_back(parse_u32(text.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  const auto a = parse_u32_list(offered);
  const auto b = parse_u32_list(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Status swap_executable(std::span<const std::uint8_t> body, const fs::path& destination, bool keep_previous) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return fail("el destino no tiene directorio");
  const fs::path fresh = folder / kNewExecutableName;
  const fs::path previous = folder / kPreviousExecutableName;

  std::error_code ec;
  // The new file must start the way the old one does (on this machine: executable bits);
  // with no executable at the destination it keeps the permissions it is created with.
  const fs::file_status running = fs::status(destination, ec);
  if (ec && running.type() != fs::file_type::not_found) {
    return fail(Error::from_error_code(ec).context(fmt::format("leyendo los permisos de {}", destination.string())));
  }
  Status written = platform::write_file_atomic(fresh, body);
  if (written && fs::exists(running)) {
    fs::permissions(fresh, running.permissions(), ec);
    if (ec) written = fail(Error::from_error_code(ec));
  }
  if (!written) return fail(std::move(written.error()).context(fmt::format("escribiendo {}", fresh.string())));

  if (!keep_previous) {
    fs::remove(previous, ec);  // a missing file is as good as a removed one
    if (fs::exists(destination, ec)) {
      fs::rename(destination, previous, ec);
      if (ec) {
        return fail(Error::from_error_code(ec).context(fmt::format("corriendo el binario actual a {}", previous.string())));
      }
    }
  }
  fs::rename(fresh, destination, ec);
  if (ec) {
    const Error failure = Error::from_error_code(ec);
    if (!keep_previous) fs::rename(previous, destination, ec);
    return fail(Error(failure).context("poniendo el binario nuevo en su lugar"));
  }
  log::info(kUpdateTarget, "binario actualizado; el anterior queda por si el nuevo no arranca",
            {log::field("destino", destination.string()), log::field("anterior", previous.string())});
  return {};
}

UpdateSettings agent_update_settings() {
  return UpdateSettings{.public_key = QUELTO_UPDATE_PUBLIC_KEY, .running_version = std::string(kVersion)};
}

UpdateChecker::UpdateChecker(UpdateSettings settings) : settings_(std::move(settings)) {}

Result<fs::path> UpdateChecker::destination() {
  if (destination_) return *destination_;
  if (!settings_.executable.empty()) return *(destination_ = settings_.executable);
  auto running = platform::current_executable();
  if (!running) return fail(std::move(running.error()).context("no se pudo saber qué binario corre"));
  return *(destination_ = std::move(*running));
}

Result<UpdateOutcome> UpdateChecker::check_blocking(const std::string& url) {
  const auto manifest_text = http_get(url, settings_, Fetch{settings_.limits.manifest, kMaxUpdateBytes});
  if (!manifest_text) {
    const bool answered = manifest_text.error().where != FetchError::Where::request;
    return fail(Error(manifest_text.error().cause)
                    .context(answered ? "el manifiesto no es el JSON que se esperaba" : "pidiendo el manifiesto de actualización"));
  }
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return fail(std::move(manifest.error()).context("el manifiesto no es el JSON que se esperaba"));

  // A version already put in place counts as the running one: it runs from the next start.
  const std::string& baseline = pending_version_ ? *pending_version_ : settings_.running_version;
  if (!is_newer_version(manifest->version, baseline)) return UpdateOutcome::nothing_to_do;
  if (manifest->bytes < 1 || manifest->bytes > kMaxUpdateBytes) {
    return fail(fmt::format("el manifiesto anuncia {} bytes, que no es un agente", manifest->bytes));
  }
  log::info(kUpdateTarget, "bajando una versión nueva", {log::field("version", manifest->version)});

  const auto body = http_get(manifest->url, settings_, Fetch{settings_.limits.download, kMaxUpdateBytes});
  if (!body) {
    switch (body.error().where) {
      case FetchError::Where::request: return fail(Error(body.error().cause).context("bajando el binario nuevo"));
      case FetchError::Where::body: return fail(Error(body.error().cause).context("leyendo el binario nuevo"));
      case FetchError::Where::too_large: return fail("el binario que llegó pesa más de lo aceptable");
    }
  }
  if (auto verified = verify_update(bytes_of(*body), manifest->firma, settings_.public_key); !verified) {
    return fail(std::move(verified.error()));
  }

  const auto target = destination();
  if (!target) return fail(target.error());
  if (auto swapped = swap_executable(bytes_of(*body), *target, pending_version_.has_value()); !swapped) {
    return fail(std::move(swapped.error()));
  }
  pending_version_ = manifest->version;
  log::info(kUpdateTarget, "actualización instalada; se aplica en el próximo arranque del servicio",
            {log::field("version", manifest->version)});
  return UpdateOutcome::installed;
}

asio::awaitable<Result<UpdateOutcome>> UpdateChecker::check_for_update(std::string url, bool session_open) {
  if (session_open) {
    log::debug(kUpdateTarget, "hay una sesión abierta: la actualización espera");
    co_return UpdateOutcome::nothing_to_do;
  }
  if (url.empty() || settings_.public_key.empty()) {
    log::debug(kUpdateTarget, "sin dirección o sin clave de actualización: no se busca una versión nueva");
    co_return UpdateOutcome::nothing_to_do;
  }
  // The transfers block: they run on a thread of their own so the runtime's workers keep
  // serving the signaling connection meanwhile. The loop itself waits, as it must.
  asio::thread_pool transfer_thread(1);
  auto check = [this, &url]() -> asio::awaitable<Result<UpdateOutcome>> { co_return check_blocking(url); };
  co_return co_await asio::co_spawn(transfer_thread, check, asio::use_awaitable);
}

ServiceWork::Tick update_tick(std::shared_ptr<UpdateChecker> checker) {
  return [checker = std::move(checker)](ServiceState& state) -> asio::awaitable<void> {
    const auto outcome = co_await checker->check_for_update(state.update_url, state.session.current != nullptr);
    if (!outcome) {
      log::warn(kAgentTarget, "no se pudo revisar si hay actualizaciones", {log::field("error", outcome.error().to_string())});
    } else if (*outcome == UpdateOutcome::installed) {
      state.console << kUpdatedNotice;
      state.console.flush();
    }
  };
}

}  // namespace quelto::agent
