#include "signaling/websocket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quelto::signaling::detail {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_port(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("URL inválida: falta el esquema");
  const std::string scheme = lower(url.substr(0, scheme_end));
  WsUrl out;
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return fail(fmt::format("URL inválida: esquema no soportado: {}", scheme));
  }

  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("URL inválida: falta el \"]\" de la dirección IPv6");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("URL inválida: host mal formado");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("URL inválida: la URL no tiene host");
  const bool explicit_port = !port.empty();
  if (explicit_port && !valid_port(port)) return fail(fmt::format("URL inválida: puerto inválido: {}", port));

  out.host = std::string(host);
  out.port = explicit_port ? std::string(port) : std::string(out.secure ? "443" : "80");
  out.host_header = authority.starts_with('[') ? fmt::format("[{}]", host) : std::string(host);
  if (explicit_port) out.host_header += fmt::format(":{}", port);

  tail = tail.substr(0, tail.find('#'));
  out.target = tail.empty() ? "/" : (tail.starts_with('?') ? "/" + std::string(tail) : std::string(tail));
  return out;
}

boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_websocket(boost::asio::any_io_executor strand,
                                                                          const WsUrl& url, const TlsTrust& trust,
                                                                          std::chrono::milliseconds step_timeout) {
  if (url.secure) co_return co_await open_tls_websocket(std::move(strand), url, trust, step_timeout);
  co_return co_await open_tcp_websocket(std::move(strand), url, step_timeout);
}

boost::asio::awaitable<Status> write_envelope(WebSocket& ws, Envelope envelope) {
  auto text = envelope_text(envelope);
  if (!text) co_return fail(std::move(text).error());
  co_return co_await ws.write_text(std::move(*text));
}

}  // namespace quelto::signaling::detail
