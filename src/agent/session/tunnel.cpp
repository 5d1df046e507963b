#include "agent/session/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>

#include "common/log.hpp"

namespace quelto::agent::session {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using StreamQueue = BoundedQueue<Bytes>;

namespace {

constexpr std::string_view kTarget = "quelto_agent::session::tunnel";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error from_asio(const boost::system::error_code& ec) { return Error(ec.message()); }

}  // namespace

// What a stream's tasks share with the registry. The socket and the resolver are touched
// only on the stream's strand.
struct StreamLink : std::enable_shared_from_this<StreamLink> {
  explicit StreamLink(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), socket(strand), resolver(strand) {}

  // Closes everything the tasks may be waiting on; they then end by themselves.
  void stop() {
    asio::post(strand, [self = shared_from_this()] { self->abort(); });
  }
  void abort() {
    stopped = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  tcp::resolver resolver;
  bool stopped = false;
  bool timed_out = false;
  std::atomic<bool> connect_failed{false};
};

struct TunnelRegistry::Stream {
  std::shared_ptr<StreamQueue> queue;
  std::shared_ptr<StreamLink> link;
};

namespace {

struct StreamTask {
  std::shared_ptr<StreamLink> link;
  std::shared_ptr<StreamQueue> queue;
  std::shared_ptr<TunnelChunkQueue> chunks;
  std::string tunnel_id;
  std::uint64_t stream_id = 0;
  TunnelTarget target;
  std::chrono::milliseconds connect_timeout;
};

asio::awaitable<boost::system::error_code> resolve_and_connect(StreamLink& link, const TunnelTarget& target) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.remote_host, ec);
  if (!ec) {
    auto [connect_ec] = co_await link.socket.async_connect(tcp::endpoint(address, target.remote_port), kTuple);
    co_return connect_ec;
  }
  auto [resolve_ec, endpoints] =
      co_await link.resolver.async_resolve(target.remote_host, std::to_string(target.remote_port), kTuple);
  if (resolve_ec) co_return resolve_ec;
  if (endpoints.empty()) co_return asio::error::host_not_found;
  auto [connect_ec, endpoint] = co_await asio::async_connect(link.socket, endpoints, kTuple);
  (void)endpoint;
  co_return connect_ec;
}

// Resolves and connects under one deadline; the error text when it fails.
asio::awaitable<std::optional<Error>> connect_stream(StreamTask& task) {
  asio::steady_timer deadline(task.link->strand, task.connect_timeout);
  deadline.async_wait([link = task.link](boost::system::error_code ec) {
    if (ec) return;
    link->timed_out = true;
    link->abort();
  });
  const auto ec = co_await resolve_and_connect(*task.link, task.target);
  deadline.cancel();
  if (!ec) co_return std::nullopt;
  if (task.link->timed_out) co_return Error("se agotó el tiempo para conectar");
  co_return from_asio(ec);
}

asio::awaitable<void> write_stream(std::shared_ptr<StreamLink> link, std::shared_ptr<StreamQueue> queue,
                                   std::string tunnel_id, std::uint64_t stream_id) {
  for (;;) {
    auto buffer = co_await queue->receive();
    if (!buffer) break;
    auto [ec, n] = co_await asio::async_write(link->socket, asio::buffer(*buffer), kTuple);
    if (ec || n == 0) {
      // Tells the service loop the stream can take no more.
      queue->shut_down();
      break;
    }
  }
  boost::system::error_code ignored;
  link->socket.shutdown(tcp::socket::shutdown_send, ignored);
  log::trace(kTarget, "cerrada la escritura", {log::field("tunnel", tunnel_id), log::field("stream", stream_id)});
}

TunnelChunk end_of(const StreamTask& task) {
  return TunnelChunk{TunnelChunk::Kind::end, task.tunnel_id, task.stream_id, {}};
}

asio::awaitable<void> run_stream(StreamTask task) {
  auto failure = co_await connect_stream(task);
  if (failure) {
    if (!task.link->stopped || task.link->timed_out) {
      log::warn(kTarget, "el túnel no pudo entregar",
                {log::field("tunnel", task.tunnel_id),
                 log::field("error", tunnel_connect_error(task.target.remote_host, task.target.remote_port, *failure)
                                         .to_string())});
    }
    task.link->connect_failed = true;
    task.queue->shut_down();
    co_await task.chunks->send(end_of(task));
    co_return;
  }
  asio::co_spawn(task.link->strand, write_stream(task.link, task.queue, task.tunnel_id, task.stream_id),
                 asio::detached);
  Bytes buffer(kTunnelReadSize, 0);
  for (;;) {
    auto [ec, n] = co_await task.link->socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec || n == 0) break;
    TunnelChunk chunk{TunnelChunk::Kind::data, task.tunnel_id, task.stream_id, Bytes(buffer.begin(), buffer.begin() + n)};
    const bool sent = co_await task.chunks->send(std::move(chunk));
    if (!sent) break;
  }
  co_await task.chunks->send(end_of(task));
}

// Waits for room in the stream's queue, at most `timeout`; false when the data was not taken.
enum class Queued : std::uint8_t { taken, closed, timed_out };

asio::awaitable<Queued> queue_with_deadline(StreamQueue& queue, Bytes& payload, std::chrono::milliseconds timeout) {
  if (queue.try_send(payload)) co_return Queued::taken;
  if (!queue.is_open()) co_return Queued::closed;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (queue.send(std::move(payload)) || timer.async_wait(kTuple));
  if (result.index() == 0) co_return std::get<0>(result) ? Queued::taken : Queued::closed;
  co_return Queued::timed_out;
}

}  // namespace

Result<TunnelTarget> read_tunnel_target(const json::Node& d) {
  TunnelTarget target{"127.0.0.1", 0};
  if (!d.is_object()) return target;
  if (const json::Node* host = d.find("remote_host"); host != nullptr && host->is_string()) {
    if (host->string().empty()) return fail("el túnel no tiene destino");
    target.remote_host = host->string();
  }
  if (const json::Node* port = d.find("remote_port")) {
    const bool non_negative = port->kind() == json::Node::Kind::uint64 ||
                              (port->kind() == json::Node::Kind::int64 && port->int_value() >= 0);
    if (non_negative) {
      const std::uint64_t value =
          port->kind() == json::Node::Kind::uint64 ? port->uint_value() : static_cast<std::uint64_t>(port->int_value());
      if (value > 65535) return fail("el puerto del túnel no es válido");
      target.remote_port = static_cast<std::uint16_t>(value);
    }
  }
  return target;
}

BulkMessage tunnel_opened(std::string_view tunnel_id) {
  return {"tunnel.opened", {{"ok", true}, {"tunnel_id", tunnel_id}}};
}

BulkMessage tunnel_refused(std::string_view tunnel_id, std::string_view reason) {
  return {"tunnel.opened", {{"ok", false}, {"reason", reason}, {"tunnel_id", tunnel_id}}};
}

BulkMessage tunnel_data_header(std::string_view tunnel_id, std::uint64_t stream_id) {
  return {"tunnel.data", {{"stream_id", stream_id}, {"tunnel_id", tunnel_id}}};
}

Error tunnel_connect_error(std::string_view host, std::uint16_t port, const Error& error) {
  return Error(fmt::format("el túnel no pudo llegar a {}:{}: {}", host, port, error.to_string()));
}

TunnelRegistry::TunnelRegistry(std::shared_ptr<TunnelChunkQueue> chunks, asio::any_io_executor executor,
                               TunnelOptions options)
    : chunks_(std::move(chunks)), executor_(std::move(executor)), options_(options) {}

TunnelRegistry::~TunnelRegistry() {
  for (auto& [key, stream] : streams_) {
    stream->queue->shut_down();
    stream->link->stop();
  }
}

BulkMessage TunnelRegistry::register_tunnel(const std::string& tunnel_id, TunnelTarget target) {
  log::info(kTarget, "túnel abierto",
            {log::field("tunnel", tunnel_id),
             log::field("destino", fmt::format("{}:{}", target.remote_host, target.remote_port))});
  targets_.insert_or_assign(tunnel_id, std::move(target));
  return tunnel_opened(tunnel_id);
}

void TunnelRegistry::close_tunnel(std::string_view tunnel_id) {
  if (const auto it = targets_.find(tunnel_id); it != targets_.end()) targets_.erase(it);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->first.first == tunnel_id) {
      it->second->queue->finish();
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  log::info(kTarget, "túnel cerrado", {log::field("tunnel", tunnel_id)});
}

std::optional<TunnelTarget> TunnelRegistry::target(std::string_view tunnel_id) const {
  const auto it = targets_.find(tunnel_id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

bool TunnelRegistry::has_stream(std::string_view tunnel_id, std::uint64_t stream_id) const {
  return streams_.contains(Key{std::string(tunnel_id), stream_id});
}

void TunnelRegistry::give_up_stream(const Key& key) {
  const auto it = streams_.find(key);
  if (it == streams_.end()) return;
  it->second->queue->shut_down();
  it->second->link->stop();
  streams_.erase(it);
}

void TunnelRegistry::start_stream(const Key& key, const TunnelTarget& target, Bytes first) {
  auto stream = std::make_unique<Stream>();
  stream->queue = std::make_shared<StreamQueue>(executor_, kTunnelStreamCapacity);
  stream->link = std::make_shared<StreamLink>(executor_);
  stream->queue->try_send(first);
  StreamTask task{stream->link, stream->queue, chunks_, key.first, key.second, target, options_.connect_timeout};
  asio::co_spawn(stream->link->strand, run_stream(std::move(task)), asio::detached);
  streams_.insert_or_assign(key, std::move(stream));
}

asio::awaitable<std::optional<BulkItem>> TunnelRegistry::deliver_tunnel_data(std::string tunnel_id,
                                                                             std::uint64_t stream_id, Bytes payload) {
  Key key{std::move(tunnel_id), stream_id};
  auto it = streams_.find(key);
  if (payload.empty()) {
    if (it != streams_.end()) {
      it->second->queue->finish();
      streams_.erase(it);
    }
    co_return std::nullopt;
  }
  if (it != streams_.end()) {
    const auto queue = it->second->queue;
    const auto link = it->second->link;
    const Queued queued = co_await queue_with_deadline(*queue, payload, options_.send_timeout);
    switch (queued) {
      case Queued::taken:
        co_return std::nullopt;
      case Queued::timed_out:
        log::warn(kTarget, "el túnel no pudo entregar",
                  {log::field("tunnel", key.first),
                   log::field("error", fmt::format("el túnel {} dejó de aceptar datos", key.first))});
        give_up_stream(key);
        co_return std::nullopt;
      case Queued::closed:
        streams_.erase(key);
        // A writer that ended after a failed write drops this data; a stream that never
        // connected starts again with it.
        if (!link->connect_failed) co_return std::nullopt;
        break;
    }
  }
  const auto target = targets_.find(key.first);
  if (target == targets_.end()) {
    log::warn(kTarget, "el túnel no pudo entregar",
              {log::field("tunnel", key.first),
               log::field("error", fmt::format("no hay ningún túnel con el id {}", key.first))});
    co_return BulkItem::binary(tunnel_data_header(key.first, stream_id), {});
  }
  if (target->second.remote_host.empty()) co_return std::nullopt;
  start_stream(key, target->second, std::move(payload));
  co_return std::nullopt;
}

}  // namespace quelto::agent::session
