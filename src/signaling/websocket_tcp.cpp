// The plain-TCP ("ws") WebSocket connection.
#include "signaling/beast_websocket.hpp"

namespace quelto::signaling::detail {

using TcpWebSocket = websocket::stream<WriteBoundedStream<beast::tcp_stream>>;

asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_tcp_websocket(asio::any_io_executor strand, const WsUrl& url,
                                                                       std::chrono::milliseconds step_timeout) {
  auto socket = std::make_unique<BeastWebSocket<TcpWebSocket>>(
      strand, step_timeout, std::monostate{}, [&](std::monostate&, std::shared_ptr<WriteDeadline> writes) {
        return TcpWebSocket(WriteBoundedStream(beast::tcp_stream(strand), std::move(writes)));
      });
  auto& ws = socket->stream();
  if (auto s = co_await connect_tcp(ws, url, step_timeout); !s) co_return fail(std::move(s).error());
  if (auto s = co_await websocket_handshake(ws, url, step_timeout); !s) co_return fail(std::move(s).error());
  co_return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace quelto::signaling::detail
