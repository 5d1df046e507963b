// The TLS ("wss") WebSocket connection: server certificate checked against the trusted
// roots and the URL's host name.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "signaling/beast_websocket.hpp"

namespace quelto::signaling::detail {

namespace ssl = asio::ssl;
using TlsWebSocket = websocket::stream<beast::ssl_stream<WriteBoundedStream<beast::tcp_stream>>>;

namespace {

Result<ssl::context> client_context(const TlsTrust& trust) {
  ssl::context context(ssl::context::tls_client);
  beast::error_code ec;
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                      ec);
  if (trust.ca_file.empty()) {
    context.set_default_verify_paths(ec);
  } else {
    context.load_verify_file(trust.ca_file.string(), ec);
  }
  if (ec) return fail(fmt::format("cargando los certificados raíz: {}", ec.message()));
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

bool is_ip_address(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_tls_websocket(asio::any_io_executor strand, const WsUrl& url,
                                                                       const TlsTrust& trust,
                                                                       std::chrono::milliseconds step_timeout) {
  auto context = client_context(trust);
  if (!context) co_return fail(std::move(context).error());
  auto socket = std::make_unique<BeastWebSocket<TlsWebSocket, ssl::context>>(
      strand, step_timeout, std::move(*context), [&](ssl::context& ctx, std::shared_ptr<WriteDeadline> writes) {
        return TlsWebSocket(WriteBoundedStream(beast::tcp_stream(strand), std::move(writes)), ctx);
      });
  auto& ws = socket->stream();
  auto& tls = ws.next_layer();

  // Host name for SNI (names only, never addresses) and for the certificate check
  // (names and addresses alike).
  if (!is_ip_address(url.host) && SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1)
    co_return fail("no se pudo fijar el nombre del servidor para TLS");
  tls.set_verify_callback(ssl::host_name_verification(url.host));

  if (auto s = co_await connect_tcp(ws, url, step_timeout); !s) co_return fail(std::move(s).error());
  const auto deadline = start_step(ws, step_timeout);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return fail(step_error(ec, deadline, "del handshake TLS"));
  if (auto s = co_await websocket_handshake(ws, url, step_timeout); !s) co_return fail(std::move(s).error());
  co_return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace quelto::signaling::detail
