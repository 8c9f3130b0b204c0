/*
 * Turns an absolute URL into a connection target. The scheme chooses TLS, and the host is split
 * into the bare text used for resolving and the bracketed text used in host:port forms. The port
 * defaults to the scheme's own, and the path and query form the request resource. Every error is
 * wrapped as "invalid URL".
 */
#include "node/src/net/target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "common/text.h"

namespace velloc::node::transport {

namespace {

Result<Target> from_url(const boost::urls::url_view& u, Schemes schemes) {
  namespace urls = boost::urls;
  Target t;
  // Scheme letters are compared without regard to case, so "HTTPS" matches "https".
  if (text::ascii_iequals(u.scheme(), schemes.plain)) {
    t.tls = false;
  } else if (text::ascii_iequals(u.scheme(), schemes.tls)) {
    t.tls = true;
  } else {
    return Error(fmt::format("unsupported URL scheme \"{}\"", std::string(u.scheme())));
  }
  std::string bracketed;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_address();
      t.host_is_ip = true;
      bracketed = t.host;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      // IPv6 keeps brackets only in the host:port forms; `host` stays bare for resolving and
      // certificate checks.
      bracketed = "[" + t.host + "]";
      break;
    case urls::host_type::name:
      t.host = u.host();
      // Names are resolved from their decoded text but written out in the URL's encoded form.
      bracketed = std::string(u.encoded_host());
      break;
    default:
      return Error("unsupported host in URL");
  }
  if (t.host.empty()) return Error("URL has no host");
  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  t.as_written = bracketed;
  if (u.has_port() && !u.port().empty()) {
    const auto n = u.port_number();
    // Port 0 is rejected.
    if (n == 0) return Error("invalid port in URL");
    t.port = n;
    t.as_written += ":" + std::string(u.port());
  }
  t.host_port = fmt::format("{}:{}", bracketed, t.port);
  t.authority = t.port == default_port ? bracketed : t.host_port;
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace

Result<Target> parse_target(std::string_view url, Schemes schemes) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("invalid URL", {parsed.error().message()});
  auto target = from_url(*parsed, schemes);
  if (!target) return std::move(target).error().context("invalid URL");
  return target;
}

}  // namespace velloc::node::transport
