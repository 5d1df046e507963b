#pragma once
// The connection task: after registration, the only user of the WebSocket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "signaling/client.hpp"
#include "signaling/websocket.hpp"

namespace quelto::signaling::detail {

// What the client handle holds of its task: the way to abort it.
struct TaskControl : std::enable_shared_from_this<TaskControl> {
  explicit TaskControl(boost::asio::any_io_executor task_strand) : strand(std::move(task_strand)) {}

  // Marks the task aborted and cancels what it waits on; it then ends without a word.
  void abort();

  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};  // nothing left to abort
};

// Spawns the task on the connection's strand. A server that stops reading would hold it
// in a write for good (no ping, no reading, and once the outgoing queue is full, no
// sender either); the connection's write deadline (open_websocket) ends the connection
// instead, and the connect loop starts a new one.
std::shared_ptr<TaskControl> start_connection_task(std::unique_ptr<WebSocket> ws, QueueReceiver<Envelope> outgoing,
                                                   EventSender events, std::chrono::milliseconds ping_period);

}  // namespace quelto::signaling::detail
