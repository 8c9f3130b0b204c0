// fake-backend: the scripted loopback HTTP server of the unit tests as a program, for the
// end-to-end tests. Prints its port on stdout, logs every request on stderr, and runs until
// SIGINT or SIGTERM.
//
//   fake-backend [--tls-cert PEM --tls-key PEM] --route METHOD PATH [reply options]...
//
// Reply options apply to the latest --route:
//   --status N                  status code (default 200)
//   --header "Name: value"      a response header (repeatable)
//   --chunked | --close-delimited   framing (default Content-Length)
//   --body TEXT | --piece TEXT  a body piece (repeatable); escapes \n \r \t \\ \xHH
//   --sse TEXT                  a piece "data: TEXT\n\n"; makes the reply a chunked event stream
//   --delay-ms N                delay before the next piece
//   --hang-before-head | --hang-after-head | --close-mid-body
// Unrouted requests get 404. Each request is logged as: METHOD TARGET BODY-BYTES BODY (escaped).
//
//   fake-backend --stamped-sse [--events N] [--interval-us N] [--pad N]
//
// A timing source for the relay benchmark instead of scripted routes: GET /v1/models lists the
// model "bench-model"; every POST /v1/chat/completions gets a chunked event stream of N events
// (default 1000), each `data: {"seq":I,"t_ns":T,"pad":"x..."}` where T is CLOCK_MONOTONIC in
// nanoseconds read just before that event's write, then `data: [DONE]`. Events are paced on a
// fixed schedule of one per interval (default 0: as fast as the reader takes them). The request
// body may override the defaults with the integer keys "bench_events", "bench_interval_us" and
// "bench_pad". Requests are not logged in this mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text.h"
#include "node/tests/support/fake_backend.h"

namespace {

using velloc::testing::FakeBackend;
using velloc::testing::Framing;
using velloc::testing::Piece;
using velloc::testing::RecordedRequest;
using velloc::testing::Reply;

struct Route {
  std::string method;
  std::string path;
  Reply reply;
  std::chrono::milliseconds next_delay{0};
};

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        if (i + 2 < s.size()) {
          out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
          i += 2;
          break;
        }
        [[fallthrough]];
      default: out.push_back('\\'); out.push_back(c);
    }
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int usage(const std::string& problem) {
  std::cerr << "fake-backend: " << problem << "\n";
  return 2;
}

// --stamped-sse ------------------------------------------------------------------------------

struct StampedStream {
  unsigned long events = 1000;
  unsigned long interval_us = 0;
  unsigned long pad = 0;
};

std::optional<unsigned long> parse_count(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of `"key": 123` in a JSON body; the benchmark writes these keys itself, so a plain
// scan is enough and the backend stays free of a JSON parser.
std::optional<unsigned long> body_number(std::string_view body, std::string_view key) {
  std::string quoted(1, '"');
  quoted.append(key);
  quoted.push_back('"');
  size_t at = body.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at += quoted.size();
  while (at < body.size() && (body[at] == ' ' || body[at] == ':')) ++at;
  size_t end = at;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  return parse_count(body.substr(at, end - at));
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string chunk(std::string_view bytes) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(bytes);
  out.append("\r\n");
  return out;
}

void answer(int fd, std::string_view status, std::string_view type, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  reply.append(body);
  send_all(fd, reply);
}

void stream_events(int fd, StampedStream spec) {
  if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
    return;
  }
  const std::string pad(spec.pad, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::string event;
  for (unsigned long seq = 0; seq < spec.events; ++seq) {
    if (spec.interval_us != 0) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(spec.interval_us * seq));
    }
    // The stamp is the last thing before the write, so a write that blocks on a full socket
    // counts as relay latency: that wait is the back-pressure the reader causes.
    event = "data: {\"seq\":" + std::to_string(seq) + ",\"t_ns\":" + std::to_string(monotonic_ns()) +
            ",\"pad\":\"" + pad + "\"}\n\n";
    if (!send_all(fd, chunk(event))) return;
  }
  send_all(fd, chunk("data: [DONE]\n\n") + "0\r\n\r\n");
}

void serve_stamped(int fd, StampedStream defaults) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval read_limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  std::string request;
  char buf[8192];
  size_t head_end = std::string::npos;
  size_t wanted = 0;
  for (;;) {
    if (head_end != std::string::npos && request.size() >= head_end + 4 + wanted) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
      std::string head = request.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        size_t p = at + 17;
        while (p < head.size() && head[p] == ' ') ++p;
        size_t e = p;
        while (e < head.size() && head[e] >= '0' && head[e] <= '9') ++e;
        wanted = parse_count(std::string_view(head).substr(p, e - p)).value_or(0);
      }
    }
  }
  const std::string_view all(request);
  const std::string_view line = all.substr(0, all.find("\r\n"));
  const std::string_view body = all.substr(head_end + 4, wanted);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view path = sp1 == std::string_view::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "GET" && path == "/v1/models") {
    answer(fd, "200 OK", "application/json",
           R"({"object":"list","data":[{"id":"bench-model","object":"model"}]})");
  } else if (method == "POST" && path == "/v1/chat/completions") {
    StampedStream spec = defaults;
    spec.events = body_number(body, "bench_events").value_or(spec.events);
    spec.interval_us = body_number(body, "bench_interval_us").value_or(spec.interval_us);
    spec.pad = body_number(body, "bench_pad").value_or(spec.pad);
    stream_events(fd, spec);
  } else {
    answer(fd, "404 Not Found", "text/plain", "no route");
  }
  // Half-close and drain so the peer sees the end of the body rather than a reset.
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

int run_stamped(int argc, char** argv) {
  StampedStream defaults;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long* target = arg == "--events" ? &defaults.events
                            : arg == "--interval-us" ? &defaults.interval_us
                            : arg == "--pad" ? &defaults.pad
                                             : nullptr;
    if (target == nullptr) return usage("unknown option " + arg);
    const auto v = i + 1 < argc ? parse_count(argv[++i]) : std::nullopt;
    if (!v) return usage(arg + " needs a number");
    *target = *v;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "fake-backend: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::thread([listener, defaults] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_stamped, fd, defaults).detach();
    }
  }).detach();
  std::printf("%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--stamped-sse") return run_stamped(argc, argv);
  std::vector<Route> routes;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* what) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)what;
      return std::string(argv[++i]);
    };
    auto add_piece = [&](std::string bytes) {
      Route& r = routes.back();
      r.reply.pieces.push_back(Piece{std::move(bytes), r.next_delay, {}});
      r.next_delay = std::chrono::milliseconds(0);
    };
    if (arg == "--tls-cert" || arg == "--tls-key") {
      auto v = value("file");
      if (!v) return usage(arg + " needs a file");
      (arg == "--tls-cert" ? cert : key) = read_file(*v);
      continue;
    }
    if (arg == "--route") {
      if (i + 2 >= argc) return usage("--route needs METHOD and PATH");
      Route r;
      r.method = argv[++i];
      r.path = argv[++i];
      routes.push_back(std::move(r));
      continue;
    }
    if (routes.empty()) return usage("reply option " + arg + " before any --route");
    Route& r = routes.back();
    if (arg == "--status") {
      auto v = value("code");
      if (!v) return usage("--status needs a code");
      r.reply.status = static_cast<unsigned>(std::stoul(*v));
    } else if (arg == "--header") {
      auto v = value("header");
      const size_t colon = v ? v->find(':') : std::string::npos;
      if (colon == std::string::npos) return usage("--header needs \"Name: value\"");
      std::string name = v->substr(0, colon), text = v->substr(colon + 1);
      while (!text.empty() && text.front() == ' ') text.erase(0, 1);
      r.reply.headers.emplace_back(std::move(name), std::move(text));
    } else if (arg == "--chunked") {
      r.reply.framing = Framing::chunked;
    } else if (arg == "--close-delimited") {
      r.reply.framing = Framing::close_delimited;
    } else if (arg == "--body" || arg == "--piece") {
      auto v = value("text");
      if (!v) return usage(arg + " needs a text");
      add_piece(unescape(*v));
    } else if (arg == "--sse") {
      auto v = value("text");
      if (!v) return usage("--sse needs a text");
      if (r.reply.framing != Framing::chunked) {
        r.reply.framing = Framing::chunked;
        r.reply.headers.emplace_back("Content-Type", "text/event-stream");
      }
      add_piece("data: " + unescape(*v) + "\n\n");
    } else if (arg == "--delay-ms") {
      auto v = value("milliseconds");
      if (!v) return usage("--delay-ms needs a number");
      r.next_delay = std::chrono::milliseconds(std::stol(*v));
    } else if (arg == "--hang-before-head") {
      r.reply.hang_before_head = true;
    } else if (arg == "--hang-after-head") {
      r.reply.hang_after_head = true;
    } else if (arg == "--close-mid-body") {
      r.reply.close_mid_body = true;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (cert.empty() != key.empty()) return usage("--tls-cert and --tls-key go together");

  // Block the stop signals before the server's thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::optional<velloc::testing::TlsIdentity> tls;
  if (!cert.empty()) tls = velloc::testing::TlsIdentity{cert, key};
  FakeBackend server(tls);
  server.set_handler([routes](const RecordedRequest& req) {
    std::fprintf(stderr, "%s %s %zu %s\n", req.method.c_str(), req.target.c_str(), req.body.size(),
                 velloc::text::debug_quote(req.body).c_str());
    std::fflush(stderr);
    for (const Route& r : routes) {
      if (r.method == req.method && r.path == req.path) return r.reply;
    }
    return Reply::text(404, "no route");
  });
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
