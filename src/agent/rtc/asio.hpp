#pragma once
// The agent builds Asio without its deprecated interfaces. The WebRTC library is compiled
// apart from the other libraries, so it states the same configuration itself before any
// Asio header: every translation unit must see the same Asio classes.

#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quelto::agent {
namespace asio = boost::asio;
}  // namespace quelto::agent
