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
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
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
