#include "support/signaling_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/temp_dir.hpp"

namespace quelto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- a test CA and a server certificate, made with OpenSSL for each server ----

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("certificado de prueba: {}", what));
}

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "clave");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extensión");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Self-signed when `issuer` is null.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* signing_key,
                         long serial, const std::string& alt_names) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer_cert, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "firma");
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

struct Credentials {
  std::string ca_pem;
  std::string server_pem;
  std::string server_key_pem;
};

Credentials make_credentials(const std::string& alt_names) {
  auto ca_key = new_key();
  auto ca = make_certificate(ca_key.get(), "Quelto Test CA", nullptr, ca_key.get(), 1, {});
  auto server_key = new_key();
  auto server = make_certificate(server_key.get(), "quelto-test-server", ca.get(), ca_key.get(), 2, alt_names);
  return {to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }),
          to_pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); }),
          to_pem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

struct SignalingServer::State {
  // Declared first, destroyed last: connections still held by the I/O context may
  // reference them while it goes down.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ServerStep> script;
  std::vector<ReceivedText> texts;
  std::vector<std::string> headers;
  std::size_t connections = 0;
  std::size_t disconnects = 0;

  Transport transport = Transport::ws;
  std::optional<TempDir> dir;
  std::filesystem::path ca_file;
  std::optional<ssl::context> tls;
  // The serving connection's step intake, and the steps pushed while no connection
  // served yet (the client can see its registration before the server starts serving);
  // used on the I/O thread only.
  std::function<void(ServerStep)> push_to_serving;
  std::vector<ServerStep> pushed_early;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  void record_text(std::string text) {
    std::lock_guard lock(mutex);
    texts.push_back({std::move(text), std::chrono::steady_clock::now()});
    changed.notify_all();
  }
  void record_disconnect() {
    std::lock_guard lock(mutex);
    ++disconnects;
    changed.notify_all();
  }
};

namespace {

using State = SignalingServer::State;

asio::awaitable<void> hold_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(use_tuple);
}

// The next text from the client (binary messages skipped); nullopt when reading ends.
template <class Ws>
asio::awaitable<std::optional<std::string>> read_text(Ws& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return std::nullopt;
    if (ws.got_text()) co_return beast::buffers_to_string(buffer.cdata());
  }
}

// The closing handshake: sends the close frame and reads until the client's answer.
template <class Ws>
asio::awaitable<void> close_in_background(Ws& ws) {
  co_await ws.async_close(websocket::close_code::normal, use_tuple);
}

// Sends or waits as the step says; false when the connection is gone or dropped.
template <class Ws>
asio::awaitable<bool> perform(State& s, Ws& ws, const ServerStep& step) {
  using Kind = ServerStep::Kind;
  beast::error_code ec;
  switch (step.kind) {
    case Kind::send_text:
      ws.text(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(step.text), use_tuple);
      break;
    case Kind::send_binary: {
      const std::string zeros(step.bytes, '\0');
      ws.binary(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(zeros), use_tuple);
      break;
    }
    case Kind::send_ping: std::tie(ec) = co_await ws.async_ping({}, use_tuple); break;
    case Kind::send_pong: std::tie(ec) = co_await ws.async_pong({}, use_tuple); break;
    case Kind::send_close: asio::co_spawn(ws.get_executor(), close_in_background(ws), asio::detached); break;
    case Kind::bare_close: {
      // FIN and close, two payload bytes: status 1000, unmasked as a server sends it.
      static constexpr unsigned char frame[] = {0x88, 0x02, 0x03, 0xe8};
      std::tie(ec, std::ignore) = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), use_tuple);
      break;
    }
    case Kind::keep_pinging:
      for (;;) {
        const websocket::ping_data payload(std::min<std::size_t>(step.bytes, websocket::ping_data::static_capacity), 'p');
        std::tie(ec) = co_await ws.async_ping(payload, use_tuple);
        if (ec) co_return false;
        if (step.duration == std::chrono::milliseconds::zero()) continue;
        asio::steady_timer timer(ws.get_executor(), step.duration);
        co_await timer.async_wait(use_tuple);
      }
    case Kind::drop:
      beast::get_lowest_layer(ws).close();
      co_return false;
    case Kind::pause: {
      asio::steady_timer timer(ws.get_executor(), step.duration);
      co_await timer.async_wait(use_tuple);
      break;
    }
    case Kind::expect_text: {
      auto text = co_await read_text(ws);
      if (!text) {
        s.record_disconnect();
        co_return false;
      }
      s.record_text(std::move(*text));
      break;
    }
    case Kind::serve:
    case Kind::stall_handshake: break;
  }
  co_return !ec;
}

// Reads everything from now on, answering "ping" envelopes when asked, and takes the
// steps the test pushes, until the connection ends.
template <class Ws>
asio::awaitable<void> serve(State& s, Ws& ws, bool auto_pong) {
  using namespace asio::experimental::awaitable_operators;
  asio::experimental::channel<void(beast::error_code, ServerStep)> intake(ws.get_executor(), 1024);
  s.push_to_serving = [&intake](ServerStep step) { intake.try_send(beast::error_code{}, std::move(step)); };
  for (auto& step : std::exchange(s.pushed_early, {})) s.push_to_serving(std::move(step));

  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto text = co_await read_text(ws);
      if (!text) break;
      if (auto_pong) {
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_object() && parsed.value("t", "") == "ping")
          intake.try_send(beast::error_code{}, ServerStep::send_text(server_envelope("pong", nlohmann::json::object())));
      }
      s.record_text(std::move(*text));
    }
    s.record_disconnect();
    intake.close();
  };
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, step] = co_await intake.async_receive(use_tuple);
      if (ec) break;
      const bool going_on = co_await perform(s, ws, step);  // not in the condition (GCC 12)
      if (!going_on) break;
    }
    beast::get_lowest_layer(ws).close();
  };
  co_await (reader() && writer());
  s.push_to_serving = nullptr;
}

template <class Ws>
asio::awaitable<void> run_script(State& s, Ws& ws, std::vector<ServerStep> script) {
  // Record the opening handshake's headers, then accept it.
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, read_bytes] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
  if (rec) co_return;
  {
    std::lock_guard lock(s.mutex);
    s.headers.clear();
    for (const auto& field : request) s.headers.push_back(lower(std::string(field.name_string())));
  }
  auto [aec] = co_await ws.async_accept(request, use_tuple);
  if (aec) co_return;

  for (const auto& step : script) {
    if (step.kind == ServerStep::Kind::serve) co_return co_await serve(s, ws, step.auto_pong);
    const bool going_on = co_await perform(s, ws, step);
    if (!going_on) co_return;
  }
  co_await hold_forever();
}

bool stalls(const std::vector<ServerStep>& script) {
  return !script.empty() && script.front().kind == ServerStep::Kind::stall_handshake;
}

asio::awaitable<void> run_plain(State& s, tcp::socket socket, std::vector<ServerStep> script) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  if (stalls(script)) co_return co_await hold_forever();
  co_await run_script(s, ws, std::move(script));
}

asio::awaitable<void> run_tls(State& s, tcp::socket socket, std::vector<ServerStep> script) {
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *s.tls);
  if (stalls(script)) co_return co_await hold_forever();
  auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await run_script(s, ws, std::move(script));
}

asio::awaitable<void> accept_loop(State& s) {
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(use_tuple);
    if (ec) co_return;
    std::vector<ServerStep> script;
    {
      std::lock_guard lock(s.mutex);
      script = s.script;
      ++s.connections;
      s.changed.notify_all();
    }
    if (s.transport == SignalingServer::Transport::wss)
      asio::co_spawn(s.io, run_tls(s, std::move(socket), std::move(script)), asio::detached);
    else
      asio::co_spawn(s.io, run_plain(s, std::move(socket), std::move(script)), asio::detached);
  }
}

}  // namespace

SignalingServer::SignalingServer(Transport transport, std::string certificate_names)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.transport = transport;
  if (transport == Transport::wss) {
    const Credentials credentials = make_credentials(certificate_names);
    s.dir.emplace("quelto-signaling");
    s.ca_file = *s.dir / "ca.pem";
    std::ofstream(s.ca_file) << credentials.ca_pem;
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(credentials.server_pem));
    s.tls->use_private_key(asio::buffer(credentials.server_key_pem), ssl::context::pem);
  }
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(loopback.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(loopback);
  s.acceptor.listen();
  asio::co_spawn(s.io, accept_loop(s), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

SignalingServer::~SignalingServer() {
  State& s = *state_;
  s.io.stop();
  s.thread.join();
  beast::error_code ignored;
  s.acceptor.close(ignored);
}

void SignalingServer::set_script(std::vector<ServerStep> script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void SignalingServer::take_little_unread_data() {
  // Set on the listening socket, both hold for the accepted ones from their handshake on:
  // a receive buffer set by hand is never grown by the kernel, and the segment size is
  // announced in the handshake. The client's send buffer grows by whole segments of it.
  constexpr int kReceiveBufferBytes = 4096;
  constexpr int kSegmentBytes = 536;
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes));
  if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &kSegmentBytes, sizeof kSegmentBytes) != 0)
    throw std::runtime_error("no se pudo fijar TCP_MAXSEG");
}

std::string SignalingServer::url() const {
  return fmt::format("{}://127.0.0.1:{}/ws", state_->transport == Transport::wss ? "wss" : "ws",
                     state_->acceptor.local_endpoint().port());
}

std::filesystem::path SignalingServer::ca_file() const { return state_->ca_file; }

void SignalingServer::push(ServerStep step) {
  asio::post(state_->io, [s = state_.get(), step = std::move(step)]() mutable {
    if (s->push_to_serving)
      s->push_to_serving(std::move(step));
    else
      s->pushed_early.push_back(std::move(step));
  });
}

std::vector<ReceivedText> SignalingServer::texts() const {
  std::lock_guard lock(state_->mutex);
  return state_->texts;
}

bool SignalingServer::wait_for_texts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->texts.size() >= n; });
}

bool SignalingServer::wait_for_disconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->disconnects > 0; });
}

std::size_t SignalingServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<std::string> SignalingServer::handshake_headers() const {
  std::lock_guard lock(state_->mutex);
  return state_->headers;
}

std::string server_envelope(std::string_view type, const nlohmann::json& payload) {
  nlohmann::json e = {{"v", 1}, {"t", type}, {"id", "m_server0001"}, {"ts", 1700000000000}, {"d", payload}};
  return e.dump();
}

std::string server_hello(std::string_view nonce_base64, std::uint32_t keepalive_secs, const nlohmann::json& ice_servers) {
  nlohmann::json d = {{"server_version", "test"},
                      {"protocol_versions", {1}},
                      {"nonce", nonce_base64},
                      {"keepalive_secs", keepalive_secs},
                      {"server_time", 1700000000000}};
  if (!ice_servers.is_null()) d["ice_servers"] = ice_servers;
  return server_envelope("server_hello", d);
}

std::string register_ok(std::string_view device_id, bool assigned) {
  return server_envelope("register_ok", {{"device_id", device_id}, {"assigned", assigned}, {"session_ttl_secs", 0}});
}

std::string server_error(std::string_view code, std::string_view message) {
  return server_envelope("error", {{"code", code}, {"message", message}});
}

}  // namespace quelto::testing
