// Where a connection goes, from its URL: the one parser of the agent's HTTP and WebSocket
// clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velloc::node::transport {

// The two schemes a client accepts, lower case: {"http", "https"} or {"ws", "wss"}. The URL's
// scheme may be written in any letter case.
struct Schemes {
  std::string_view plain;
  std::string_view tls;
};

struct Target {
  bool tls = false;
  std::string host;  // name, or address literal (IPv6 without brackets)
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string authority;   // host[:port] with the port only when it is not the scheme's default
  std::string as_written;  // host[:port] as the URL writes them: the port whenever it has one
  std::string host_port;   // host:port, always with the port (authority-form)
  std::string resource;    // path and query, "/" when the path is empty
};

// Parses an absolute URL (as Boost.URL parses a URI; the fragment is ignored). Fails with
// "invalid URL" over the parser's error, or over "unsupported URL scheme \"x\"",
// "unsupported host in URL", "URL has no host" or "invalid port in URL".
Result<Target> parse_target(std::string_view url, Schemes schemes);

}  // namespace velloc::node::transport
