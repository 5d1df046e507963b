#pragma once
// The bulk channel ("quelto/bulk"): the one entry for every frame the viewer sends on it,
// and the service loop's two steps that carry terminal output and tunnel data back.
//
// `BulkSession` is what these need of the running session; the session runner implements
// it. Everything here runs on the service loop's task, one message at a time.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/bulk_item.hpp"
#include "agent/session/terminal.hpp"
#include "agent/session/transfer.hpp"
#include "agent/session/tunnel.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/frame.hpp"

namespace quelto::agent::session {

// The plaintext of an opened frame: its kind byte (1 JSON, 2 binary message, anything else
// read as JSON) and the bytes after it.
struct OpenedBulkFrame {
  std::uint8_t kind = 1;
  std::vector<std::uint8_t> payload;
};

class BulkSession {
 public:
  virtual ~BulkSession() = default;

  virtual std::string_view id() const = 0;
  virtual bool authenticated() const = 0;
  virtual bool may_transfer_files() const = 0;  // the `file_transfer` permission
  virtual bool may_tunnel() const = 0;          // the `tunnels` permission

  // Opens a frame with the bulk channel's receiving cipher (`crypto::open_frame`); nullopt
  // when the session has no bulk cipher. A kind byte other than 2 is read as JSON.
  virtual std::optional<crypto::CryptoResult<OpenedBulkFrame>> open_bulk_frame(std::span<const std::uint8_t> frame) = 0;
  // The largest data-channel message the viewer takes (its SCTP max-message-size).
  virtual std::size_t max_message_size() const = 0;
  // Wraps the item in the data-channel envelope (`build_envelope`), seals it with the bulk
  // cipher (`seal_frame` of kind 1, or `seal_binary_message` for a binary item) and sends
  // it on the bulk channel.
  virtual boost::asio::awaitable<Status> send_bulk(BulkItem item) = 0;
  // The same on the control channel.
  virtual boost::asio::awaitable<Status> send_control(BulkMessage message) = 0;
  // Ends the session as failed with the given text; completes once it has ended.
  virtual boost::asio::awaitable<void> end_session_failed(std::string reason) = 0;

  virtual FileTransfers& file_transfers() = 0;
  virtual TunnelRegistry& tunnels() = 0;
  virtual TerminalTable& terminals() = 0;
};

// One frame of the bulk channel: gate, open, read and serve. An error is for the service
// loop to log ("error en el transporte"); only a frame that does not open ends the session.
boost::asio::awaitable<Status> handle_bulk_frame(BulkSession& session, std::span<const std::uint8_t> frame);

// The id a bulk message is about: `transfer_id` of `d` when it is a text, else its
// `tunnel_id` when that is a text, else "".
std::string bulk_message_id(const json::Node& d);

// "file.offer inválido", caused by the reading error.
Error file_offer_error(Error json_error);

// The most bytes a sealed frame carrying this item can take (so nothing is sent that
// the viewer would refuse).
std::size_t sealed_size_bound(const BulkItem& item);

// The service loop's step for one terminal-output item: `term.data` or `term.close` on
// the control channel (an item of a replaced terminal is dropped).
boost::asio::awaitable<void> forward_terminal_output(BulkSession& session, TerminalOutput item);

// The service loop's step for one tunnel-data item: a `tunnel.data` binary message,
// empty for the end of a stream.
boost::asio::awaitable<void> forward_tunnel_chunk(BulkSession& session, TunnelChunk chunk);

}  // namespace quelto::agent::session
