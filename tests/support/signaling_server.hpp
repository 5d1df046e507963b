#pragma once
// A scripted signaling server for tests, on 127.0.0.1: plain WebSocket ("ws") or TLS
// ("wss", with a CA and a server certificate made for each server). Every accepted
// connection runs the same script of steps: send texts, frames and close frames, wait
// for the client's texts, pause, drop the TCP connection, or serve (read everything and
// take further steps pushed by the test). A connection whose script ends without serving
// stays open and silent: it reads nothing and sends nothing.
//
// Everything the client sends as text is recorded with the time it arrived.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelto::testing {

struct ServerStep {
  enum class Kind {
    send_text,        // `text` as one text message
    send_binary,      // `bytes` zero bytes as one binary message
    send_ping,        // a WebSocket ping frame
    send_pong,        // an unsolicited WebSocket pong frame
    send_close,       // a close frame (the closing handshake runs in the background)
    keep_pinging,     // a ping frame of `bytes` payload bytes (at most 125) every `duration`,
                      // reading nothing, until a ping fails
    bare_close,       // a close frame written past the WebSocket layer: no closing handshake follows
    drop,             // close the TCP connection at once
    pause,            // wait `duration`
    expect_text,      // wait for the client's next text message
    serve,            // read from now on; answer "ping" envelopes with "pong" if `auto_pong`
    stall_handshake,  // (first step only) accept TCP, never answer the handshake
  };
  Kind kind = Kind::pause;
  std::string text;
  std::size_t bytes = 0;
  std::chrono::milliseconds duration{0};
  bool auto_pong = false;

  static ServerStep make(Kind kind) {
    ServerStep step;
    step.kind = kind;
    return step;
  }
  static ServerStep send_text(std::string text) {
    ServerStep step = make(Kind::send_text);
    step.text = std::move(text);
    return step;
  }
  static ServerStep send_binary(std::size_t bytes) {
    ServerStep step = make(Kind::send_binary);
    step.bytes = bytes;
    return step;
  }
  static ServerStep send_ping() { return make(Kind::send_ping); }
  static ServerStep send_pong() { return make(Kind::send_pong); }
  static ServerStep send_close() { return make(Kind::send_close); }
  static ServerStep bare_close() { return make(Kind::bare_close); }
  static ServerStep keep_pinging(std::chrono::milliseconds every, std::size_t payload_bytes = 0) {
    ServerStep step = make(Kind::keep_pinging);
    step.duration = every;
    step.bytes = payload_bytes;
    return step;
  }
  static ServerStep drop() { return make(Kind::drop); }
  static ServerStep pause(std::chrono::milliseconds d) {
    ServerStep step = make(Kind::pause);
    step.duration = d;
    return step;
  }
  static ServerStep expect_text() { return make(Kind::expect_text); }
  static ServerStep serve(bool auto_pong = true) {
    ServerStep step = make(Kind::serve);
    step.auto_pong = auto_pong;
    return step;
  }
  static ServerStep stall_handshake() { return make(Kind::stall_handshake); }
};

struct ReceivedText {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class SignalingServer {
 public:
  enum class Transport { ws, wss };

  // `certificate_names`: the subjectAltName of the wss server certificate.
  explicit SignalingServer(Transport transport = Transport::ws,
                           std::string certificate_names = "IP:127.0.0.1,DNS:localhost");
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  // The script for connections accepted from now on.
  void set_script(std::vector<ServerStep> script);

  // Connections accepted from now on take little unread data and ask the client for
  // small segments. Once such a server stops reading, the client's writes are held up
  // after a few hundred kilobytes instead of the megabytes to which loopback buffers grow
  // (tens of thousands of pongs: half a minute of them under sanitizers on a busy machine).
  void take_little_unread_data();

  // "ws://127.0.0.1:PORT/ws" or "wss://127.0.0.1:PORT/ws".
  std::string url() const;
  // The PEM file of the test CA (wss only).
  std::filesystem::path ca_file() const;

  // Takes a step on the connection that is serving (sends, drop, close); one pushed while
  // no connection serves waits for the next that does.
  void push(ServerStep step);

  std::vector<ReceivedText> texts() const;
  // Waits until at least n texts have arrived; false on timeout.
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until a connection's reading ended (the client went away); false on timeout.
  bool wait_for_disconnect(std::chrono::milliseconds timeout) const;
  std::size_t connections() const;
  // The header names of the last opening handshake request, in lower case.
  std::vector<std::string> handshake_headers() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---- texts a server sends ----

std::string server_envelope(std::string_view type, const nlohmann::json& payload);
// `server_hello` with protocol_versions [1], the nonce (Base64), keepalive_secs and
// optionally ice_servers.
std::string server_hello(std::string_view nonce_base64, std::uint32_t keepalive_secs = 45,
                         const nlohmann::json& ice_servers = nullptr);
std::string register_ok(std::string_view device_id, bool assigned = true);
std::string server_error(std::string_view code, std::string_view message);

}  // namespace quelto::testing
