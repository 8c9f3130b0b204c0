/*
 * Checks what loopback_port_free reports for a port held each way a starting or running server can
 * hold it. Each case binds a fresh acceptor to port 0, so the system picks an unused port, then
 * releases it, listens on it or leaves it only bound before the port is checked.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velloc::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

enum class Holder : std::uint8_t {
  nothing,            // bound a moment ago, released
  loopback_listener,  // listens on 127.0.0.1
  all_addresses,      // listens on 0.0.0.0
  bound_only,         // bound to 127.0.0.1, not listening yet (a server starting up)
};

TEST(SocketsTest, LoopbackPortFreeOnlyWhenNothingHoldsIt) {
  struct Case {
    const char* name;
    Holder holder;
    bool free;
  };
  const Case cases[] = {
      {"nothing holds it", Holder::nothing, true},
      {"a listener on 127.0.0.1", Holder::loopback_listener, false},
      {"a listener on all addresses", Holder::all_addresses, false},
      {"a socket bound but not listening", Holder::bound_only, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    const char* address = c.holder == Holder::all_addresses ? "0.0.0.0" : "127.0.0.1";
    std::optional<tcp::acceptor> holder(std::in_place, io);
    holder->open(tcp::v4());
    holder->bind({net::ip::make_address(address), 0});
    const std::uint16_t port = holder->local_endpoint().port();
    // Closing the acceptor here gives a port that was bound a moment ago, which is expected to
    // count as free.
    if (c.holder == Holder::nothing) holder.reset();
    // The bound_only case skips listen, so the port is held by a bind alone and must still count
    // as taken.
    if (c.holder == Holder::loopback_listener || c.holder == Holder::all_addresses) holder->listen();
    const Result<bool> free = loopback_port_free(port);
    ASSERT_TRUE(free) << free.error().one_line();
    EXPECT_EQ(*free, c.free);
  }
}

}  // namespace
}  // namespace velloc::platform
