#pragma once
// Runs a coroutine on a pool and waits for its result from the test thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

namespace quelto::testing {

template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task,
         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Through an optional: the future's value must be default-constructible.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto future = boost::asio::co_spawn(pool, wrapped(std::move(task)), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish in time";
    throw std::runtime_error("timeout");
  }
  return std::move(*future.get());
}

inline void run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<void> task,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto future = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish in time";
    throw std::runtime_error("timeout");
  }
  future.get();
}

}  // namespace quelto::testing
