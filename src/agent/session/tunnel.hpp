#pragma once
// TCP tunnels: the viewer registers a tunnel (an id and a host:port the agent can reach)
// and carries any number of TCP connections through it, each a stream named by the
// viewer. A stream connects when its first data arrives; then a reader task forwards
// the socket's bytes to the session's tunnel-data queue and a writer task writes the
// viewer's bytes to the socket. An empty payload ends one direction of a stream.
//
// Name resolution and connecting happen in the stream's own task, under a deadline, so
// the service loop never waits for the network. The registry's operations run on the
// service loop; streams run on the given executor, each on a strand of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/session/bulk_item.hpp"
#include "common/bounded_queue.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace quelto::agent::session {

inline constexpr std::size_t kTunnelChunkCapacity = 256;
inline constexpr std::size_t kTunnelStreamCapacity = 16;
inline constexpr std::size_t kTunnelReadSize = 16384;

// One item of the session's tunnel-data queue.
struct TunnelChunk {
  enum class Kind : std::uint8_t { data, end };
  Kind kind = Kind::data;
  std::string tunnel_id;
  std::uint64_t stream_id = 0;
  std::vector<std::uint8_t> data;  // data: 1 to 16384 bytes read from the stream's socket
};

using TunnelChunkQueue = BoundedQueue<TunnelChunk>;

struct TunnelTarget {
  std::string remote_host;
  std::uint16_t remote_port = 0;
};

struct TunnelOptions {
  // Name lookup and connection of a new stream, together.
  std::chrono::milliseconds connect_timeout{10'000};
  // How long the viewer's data may wait for room in a stream whose remote side stopped
  // reading before the stream is given up (so one stuck service cannot stall the session).
  std::chrono::milliseconds send_timeout{10'000};
};

// The target of a `tunnel.open` payload: `remote_host` (a text; anything else means
// "127.0.0.1") and `remote_port` (a non-negative integer; anything else means 0). A port
// above 65535 or an empty host is refused with the reason to send back.
Result<TunnelTarget> read_tunnel_target(const json::Node& d);

// `tunnel.opened` with ok true, or with ok false and a reason.
BulkMessage tunnel_opened(std::string_view tunnel_id);
BulkMessage tunnel_refused(std::string_view tunnel_id, std::string_view reason);
// The header of a `tunnel.data` binary message.
BulkMessage tunnel_data_header(std::string_view tunnel_id, std::uint64_t stream_id);
// "el túnel no pudo llegar a {host}:{port}: {error}".
Error tunnel_connect_error(std::string_view host, std::uint16_t port, const Error& error);

class TunnelRegistry {
 public:
  TunnelRegistry(std::shared_ptr<TunnelChunkQueue> chunks, boost::asio::any_io_executor executor,
                 TunnelOptions options = {});
  // Stops every stream: connections are closed, their tasks end.
  ~TunnelRegistry();
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  // Stores (or replaces) the tunnel's target; streams already open keep theirs.
  BulkMessage register_tunnel(const std::string& tunnel_id, TunnelTarget target);
  // Forgets the tunnel; its streams write what is queued, then close their write side.
  void close_tunnel(std::string_view tunnel_id);
  // Data of the viewer for one stream. Returns what to send back, if anything: an empty
  // `tunnel.data` when the data cannot be delivered because the tunnel does not exist.
  boost::asio::awaitable<std::optional<BulkItem>> deliver_tunnel_data(std::string tunnel_id, std::uint64_t stream_id,
                                                                      std::vector<std::uint8_t> payload);

  std::optional<TunnelTarget> target(std::string_view tunnel_id) const;
  bool has_stream(std::string_view tunnel_id, std::uint64_t stream_id) const;

  struct Stream;

 private:
  using Key = std::pair<std::string, std::uint64_t>;

  void start_stream(const Key& key, const TunnelTarget& target, std::vector<std::uint8_t> first);
  void give_up_stream(const Key& key);

  std::shared_ptr<TunnelChunkQueue> chunks_;
  boost::asio::any_io_executor executor_;
  TunnelOptions options_;
  std::map<std::string, TunnelTarget, std::less<>> targets_;
  std::map<Key, std::unique_ptr<Stream>> streams_;
};

}  // namespace quelto::agent::session
