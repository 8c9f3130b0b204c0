#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "platform/sockets.h"

namespace velloc::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A server that closed its connections first leaves them in TIME_WAIT on its port for a minute;
// a new server on that port (ours after a stop, say) can still listen there.
TEST(SocketsPosixTest, ConnectionsInTimeWaitLeaveThePortFree) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), port});
  tcp::socket served = acceptor.accept();
  served.close();  // the server's side closes first and so goes into TIME_WAIT
  std::array<char, 1> byte{};
  boost::system::error_code ec;
  net::read(client, net::buffer(byte), ec);
  ASSERT_EQ(ec, net::error::eof);
  client.close();
  acceptor.close();
  const Result<bool> free = loopback_port_free(port);
  ASSERT_TRUE(free) << free.error().one_line();
  EXPECT_TRUE(*free);
}

}  // namespace
}  // namespace velloc::platform
