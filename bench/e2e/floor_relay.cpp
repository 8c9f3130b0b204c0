// floor-relay: the least work a relay can do on this machine, as the reference the end-to-end
// benchmark compares the agent with. One thread and one epoll set; one read per ready socket per
// wake-up, one write per WebSocket frame, and no allocation after start-up.
//
//   floor-relay COORDINATOR_PORT BACKEND_PORT
//
// It opens a WebSocket to ws://127.0.0.1:COORDINATOR_PORT/node/ws (no hello or registration:
// the benchmark's coordinator sends jobs to any connection), and for every inference_request
// frame POSTs the request's request_json to http://127.0.0.1:BACKEND_PORT/v1/chat/completions,
// cuts the "data:" payloads out of the chunked event stream and sends each as an
// inference_chunk text frame, then inference_done after "[DONE]" (inference_error if the stream
// ends without it). Job ids and payloads are escaped into the frame, but payloads are not
// checked for UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace {

// Jobs come from a fixed pool with a stack of free indices, so this caps how many requests can run
// at once; one more makes request() exit the process.
constexpr size_t kMaxJobs = 1024;
// Each job holds two buffers of this size: raw response bytes and de-chunked stream bytes. A
// single event longer than this ends the job with "event too long".
constexpr size_t kJobBuffer = 32 * 1024;  // raw bytes read, and de-chunked stream bytes
constexpr size_t kFrameHead = 14;         // the longest client frame head: 2 + 8 length + 4 mask
// Room for one event of up to kJobBuffer bytes, escaped at up to six output bytes per input byte,
// plus the frame's fixed JSON text. For example, 32768 bytes escaped need at most 196608 bytes,
// plus 14 and 256.
constexpr size_t kFrameBuffer = kFrameHead + 6 * kJobBuffer + 256;  // one payload escaped at most 6x
// Size of both the unparsed coordinator bytes and the scratch area that requests to the backend
// are built in.
constexpr size_t kCoordinatorBuffer = 1 << 20;
// The epoll tag of the coordinator socket. Job sockets are tagged with their slot index, 0 to
// kMaxJobs-1, which can never equal it.
constexpr uint64_t kCoordinatorTag = UINT64_MAX;
// Client frames must be masked. The same key is used for every frame and is applied by
// FrameWriter::send.
constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Prints the step that failed with strerror(errno) and exits with status 1. Callers invoke it
// right after a failing system call, so errno still describes that failure.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor-relay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Opens a blocking TCP connection to a loopback port and exits on failure. TCP_NODELAY makes each
// small frame or request leave at once rather than wait to be coalesced.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Blocking sockets: a full coordinator socket stalls the loop, which is the back-pressure a
// one-thread relay has anyway. Reads only follow readiness, so they never block.
void write_all(int fd, const char* p, size_t n) {
  // write may accept fewer bytes than asked, so it loops. EINTR retries; any other error, or a
  // zero-byte write, exits the process.
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) fail("write");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Appends `text` as the inside of a JSON string.
char* escape(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = ch;
    } else if (c < 0x20) {
      *out++ = '\\';
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    } else {
      *out++ = ch;
    }
  }
  return out;
}

// Copies with no bounds check, so the caller must have the room. It returns the new end, so calls
// chain.
char* append(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// One masked text frame whose payload was written at frame + kFrameHead up to `end`.
class FrameWriter {
 public:
  // The buffer keeps kFrameHead bytes free before the payload, so send can put the head directly
  // in front of it and send the frame with one write_all.
  explicit FrameWriter(int fd) : fd_(fd), buffer_(new char[kFrameBuffer]) {}
  char* payload() { return buffer_.get() + kFrameHead; }

  // The opcode is text by default; pongs pass 0xA. FIN is always set, so every message goes out as
  // one unfragmented frame.
  void send(char* end, unsigned char opcode = 0x1) {
    char* const body = payload();
    const auto n = static_cast<size_t>(end - body);
    unsigned char head[kFrameHead];
    size_t h = 0;
    head[h++] = static_cast<unsigned char>(0x80 | opcode);
    // The length takes seven bits when below 126, a 16-bit big-endian field after marker 126 when
    // below 65536, and otherwise a 64-bit field after marker 127. The mask bit is always set. For
    // example, a 300-byte payload gets 0x81, 0xFE, 0x01, 0x2C and then the four key bytes.
    if (n < 126) {
      head[h++] = static_cast<unsigned char>(0x80 | n);
    } else if (n < 65536) {
      head[h++] = 0x80 | 126;
      head[h++] = static_cast<unsigned char>(n >> 8);
      head[h++] = static_cast<unsigned char>(n);
    } else {
      head[h++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<unsigned char>(n >> shift);
    }
    std::memcpy(head + h, kMask, 4);
    h += 4;
    // The key is repeated twice to fill a 64-bit word, so eight bytes are XORed per step. Each
    // step starts at a multiple of eight, and memcpy keeps byte order, so byte i still meets
    // kMask[i & 3].
    uint64_t wide;
    std::memcpy(&wide, kMask, 4);
    std::memcpy(reinterpret_cast<char*>(&wide) + 4, kMask, 4);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, body + i, 8);
      v ^= wide;
      std::memcpy(body + i, &v, 8);
    }
    for (; i < n; ++i) body[i] = static_cast<char>(body[i] ^ kMask[i & 3]);
    // The payload is masked in place, so the buffer no longer holds plain text after send. h is at
    // most kFrameHead, so start never falls before the buffer.
    char* const start = body - h;
    std::memcpy(start, head, h);
    write_all(fd_, start, n + h);
  }

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
};

// The string value of `"key"` in a JSON object, unescaped into `out` (at most `cap` bytes);
// the inference_request frames are flat objects, so a key cannot occur inside a value.
bool json_string(std::string_view json, std::string_view key, char* out, size_t cap, size_t& len) {
  size_t at = 0;
  for (;;) {
    at = json.find(key, at);
    if (at == std::string_view::npos) return false;
    // A match counts only when a quote sits directly on each side. For example, searching "id" in
    // "job_id" skips it because '_' precedes it.
    if (at > 0 && json[at - 1] == '"' && at + key.size() < json.size() && json[at + key.size()] == '"') break;
    at += key.size();
  }
  // Skips the key and its closing quote, then any spaces and colons. Only a string value is
  // accepted; null or a number returns false.
  at += key.size() + 1;
  while (at < json.size() && (json[at] == ' ' || json[at] == ':')) ++at;
  if (at >= json.size() || json[at] != '"') return false;
  ++at;
  len = 0;
  auto put = [&](uint32_t c) {
    // Four free bytes, the most one code point can take, are required before every code point,
    // even when fewer would do.
    if (len + 4 > cap) return false;
    // Encodes the code point as UTF-8. For example, U+00E9 becomes 0xC3 0xA9.
    if (c < 0x80) {
      out[len++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[len++] = static_cast<char>(0xc0 | (c >> 6));
      out[len++] = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out[len++] = static_cast<char>(0xe0 | (c >> 12));
      out[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out[len++] = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out[len++] = static_cast<char>(0xf0 | (c >> 18));
      out[len++] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out[len++] = static_cast<char>(0x80 | (c & 0x3f));
    }
    return true;
  };
  // Reads four hex digits of either case at p into v, and fails if the input is short or a digit
  // is not hex.
  auto hex4 = [&](size_t p, uint32_t& v) {
    if (p + 4 > json.size()) return false;
    v = 0;
    for (size_t i = p; i < p + 4; ++i) {
      const char c = json[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  while (at < json.size()) {
    const char c = json[at++];
    // An unescaped quote ends the value. If the input runs out first, the function falls through
    // to return false.
    if (c == '"') return true;
    if (c != '\\') {
      if (!put(static_cast<unsigned char>(c))) return false;
      continue;
    }
    if (at >= json.size()) return false;
    const char e = json[at++];
    uint32_t v = 0;
    switch (e) {
      case 'b': v = '\b'; break;
      case 'f': v = '\f'; break;
      case 'n': v = '\n'; break;
      case 'r': v = '\r'; break;
      case 't': v = '\t'; break;
      case 'u': {
        if (!hex4(at, v)) return false;
        at += 4;
        uint32_t low = 0;
        if (v >= 0xd800 && v < 0xdc00 && at + 6 <= json.size() && json[at] == '\\' && json[at + 1] == 'u' &&
            hex4(at + 2, low) && low >= 0xdc00 && low < 0xe000) {
          v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
          at += 6;
        }
        break;
      }
      default: v = static_cast<unsigned char>(e); break;
    }
    if (!put(v)) return false;
  }
  return false;
}

// The state of one backend connection. The states follow an HTTP/1.1 chunked body: status and
// headers, chunk-size line, chunk data, the CRLF after the data, and done once the slot is freed.
struct Job {
  enum class State { head, size, data, crlf, done };
  int fd = -1;
  State state = State::head;
  char id[256];
  size_t id_len = 0;
  size_t chunk_left = 0;
  char raw[kJobBuffer];  // bytes read, not yet de-chunked
  size_t raw_len = 0;
  char stream[kJobBuffer];  // de-chunked bytes, not yet cut into events
  size_t stream_len = 0;
};

// The coordinator socket feeds coordinator_frames, and request() opens a backend connection per
// job and watches it under its slot index. job_readable de-chunks the response, events() turns it
// into frames, and finish() frees the slot. All frames share one FrameWriter buffer, and each is
// sent before the next is built.
class Relay {
 public:
  Relay(int coordinator_port, int backend_port)
      : backend_port_(backend_port),
        jobs_(new Job[kMaxJobs]),
        free_(new size_t[kMaxJobs]),
        in_(new char[kCoordinatorBuffer]),
        scratch_(new char[kCoordinatorBuffer]) {
    // The free stack is filled in descending order, so the first job takes slot 0.
    for (size_t i = 0; i < kMaxJobs; ++i) free_[i] = kMaxJobs - 1 - i;
    free_count_ = kMaxJobs;
    coordinator_ = connect_to(coordinator_port);
    char request[512];
    const int n = std::snprintf(request, sizeof request,
                                "GET /node/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n",
                                coordinator_port);
    write_all(coordinator_, request, static_cast<size_t>(n));
    // Reads until the end of the reply's headers, and checks only its status line. Bytes past the
    // headers may already be frames, so they are kept at the front of in_.
    for (;;) {
      const ssize_t k = ::read(coordinator_, in_.get() + in_len_, kCoordinatorBuffer - in_len_);
      if (k <= 0) fail("coordinator upgrade");
      in_len_ += static_cast<size_t>(k);
      const std::string_view got(in_.get(), in_len_);
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      if (!got.starts_with("HTTP/1.1 101")) {
        std::fprintf(stderr, "floor-relay: upgrade refused\n");
        std::exit(1);
      }
      in_len_ -= end + 4;
      std::memmove(in_.get(), in_.get() + end + 4, in_len_);
      break;
    }
    // The writer is built here because it needs the connected coordinator descriptor.
    writer_.emplace(coordinator_);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    watch(coordinator_, kCoordinatorTag);
  }

  [[noreturn]] void run() {
    epoll_event events[256];
    // Frames that arrived with the upgrade reply cause no new readiness, so they are parsed before
    // the first wait.
    if (in_len_ > 0) coordinator_frames();
    for (;;) {
      // EPOLLIN is level-triggered, so a socket with unread bytes is reported again on the next
      // wait. This is what lets each handler do only one read per wake-up.
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kCoordinatorTag) {
          coordinator_readable();
        } else {
          job_readable(events[i].data.u64);
        }
      }
    }
  }

 private:
  void watch(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
  }

  void coordinator_readable() {
    // A full buffer that still holds no complete frame can make no progress.
    if (in_len_ == kCoordinatorBuffer) {
      std::fprintf(stderr, "floor-relay: coordinator frame too large\n");
      std::exit(1);
    }
    const ssize_t k = ::read(coordinator_, in_.get() + in_len_, kCoordinatorBuffer - in_len_);
    // The coordinator closing the connection ends the relay with status 0.
    if (k == 0) std::exit(0);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      fail("coordinator read");
    }
    in_len_ += static_cast<size_t>(k);
    coordinator_frames();
  }

  // Server frames are not masked.
  void coordinator_frames() {
    const auto* p = reinterpret_cast<const unsigned char*>(in_.get());
    size_t at = 0;
    // Parses every complete frame in the buffer; a partial head or body stops the loop and waits
    // for more bytes. For example, marker 126 followed by 0x07 0xD0 gives a 2000-byte payload.
    // Opcodes other than text, ping and close are skipped.
    while (in_len_ - at >= 2) {
      const unsigned opcode = p[at] & 0x0f;
      uint64_t n = p[at + 1] & 0x7f;
      size_t body = at + 2;
      if (n == 126) {
        if (in_len_ - body < 2) break;
        n = (uint64_t{p[body]} << 8) | p[body + 1];
        body += 2;
      } else if (n == 127) {
        if (in_len_ - body < 8) break;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | p[body + i];
        body += 8;
      }
      if (in_len_ - body < n) break;
      const std::string_view payload(in_.get() + body, n);
      at = body + n;
      if (opcode == 0x1) {
        request(payload);
      } else if (opcode == 0x9) {
        // A ping is answered with a pong that carries the same payload.
        char* out = append(writer_->payload(), payload);
        writer_->send(out, 0xA);
      } else if (opcode == 0x8) {
        std::exit(0);
      }
    }
    // Drops the consumed frames and moves any partial one to the front.
    in_len_ -= at;
    std::memmove(in_.get(), in_.get() + at, in_len_);
  }

  // Frames whose type is not inference_request are dropped silently.
  void request(std::string_view frame) {
    size_t type_len = 0;
    char type[64];
    if (!json_string(frame, "type", type, sizeof type, type_len) ||
        std::string_view(type, type_len) != "inference_request") {
      return;
    }
    if (free_count_ == 0) {
      std::fprintf(stderr, "floor-relay: more than %zu jobs at once\n", kMaxJobs);
      std::exit(1);
    }
    const size_t slot = free_[--free_count_];
    Job& job = jobs_[slot];
    size_t body_len = 0;
    // request_json is unescaped at offset 1024 of scratch_. The HTTP head, formatted at the start
    // and then moved, ends exactly where the body begins, so both go out in one write.
    char* body = scratch_.get() + 1024;
    if (!json_string(frame, "job_id", job.id, sizeof job.id, job.id_len) ||
        !json_string(frame, "request_json", body, kCoordinatorBuffer - 1024, body_len)) {
      std::fprintf(stderr, "floor-relay: inference_request without job_id or request_json\n");
      std::exit(1);
    }
    job.fd = connect_to(backend_port_);
    job.state = Job::State::head;
    job.raw_len = 0;
    job.stream_len = 0;
    job.chunk_left = 0;
    const int head_len = std::snprintf(scratch_.get(), 1024,
                                       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                       "Content-Type: application/json\r\nAccept: text/event-stream\r\n"
                                       "Content-Length: %zu\r\n\r\n",
                                       backend_port_, body_len);
    char* head = body - head_len;
    std::memmove(head, scratch_.get(), static_cast<size_t>(head_len));
    write_all(job.fd, head, static_cast<size_t>(head_len) + body_len);
    // The slot index becomes the epoll tag that run() passes to job_readable.
    watch(job.fd, slot);
  }

  void job_readable(size_t slot) {
    Job& job = jobs_[slot];
    // A full raw buffer means a head or size line longer than the buffer.
    if (job.raw_len == kJobBuffer) return finish(slot, "response line too long");
    const ssize_t k = ::read(job.fd, job.raw + job.raw_len, kJobBuffer - job.raw_len);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (k <= 0) return finish(slot, "backend stream ended before [DONE]");
    job.raw_len += static_cast<size_t>(k);
    size_t at = 0;
    while (job.state != Job::State::done) {
      const std::string_view rest(job.raw + at, job.raw_len - at);
      if (job.state == Job::State::head) {
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        // Any status other than 200 ends the job with inference_error.
        if (!rest.starts_with("HTTP/1.1 200")) return finish(slot, "backend refused the request");
        at += end + 4;
        job.state = Job::State::size;
      } else if (job.state == Job::State::size) {
        const size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) break;
        size_t size = 0;
        // Reads the hex size and stops at the first non-hex character. For example, "1a;x\r\n"
        // gives 26.
        for (const char c : rest.substr(0, end)) {
          const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (v < 0) break;  // chunk extensions
          size = size * 16 + static_cast<size_t>(v);
        }
        at += end + 2;
        // A zero-size chunk ends the body. A [DONE] event would already have finished the job, so
        // arriving here means it never came.
        if (size == 0) return finish(slot, "backend stream ended before [DONE]");
        job.chunk_left = size;
        job.state = Job::State::data;
      } else if (job.state == Job::State::data) {
        if (rest.empty()) break;
        // A chunk may span several reads, so only the bytes present are taken and chunk_left
        // carries the rest.
        const size_t n = std::min(rest.size(), job.chunk_left);
        if (job.stream_len + n > kJobBuffer) return finish(slot, "event too long");
        std::memcpy(job.stream + job.stream_len, rest.data(), n);
        job.stream_len += n;
        job.chunk_left -= n;
        at += n;
        if (job.chunk_left == 0) job.state = Job::State::crlf;
        // Events are cut after every copy. True means finish() has already freed the slot, so
        // nothing of the job may be touched afterwards.
        if (events(slot)) return;
      } else {
        // Skips the two bytes after chunk data without checking them.
        if (rest.size() < 2) break;
        at += 2;
        job.state = Job::State::size;
      }
    }
    job.raw_len -= at;
    std::memmove(job.raw, job.raw + at, job.raw_len);
  }

  // Sends every complete event of the job's stream; true once the job has ended.
  bool events(size_t slot) {
    Job& job = jobs_[slot];
    const std::string_view stream(job.stream, job.stream_len);
    size_t at = 0;
    for (;;) {
      const size_t end = stream.find("\n\n", at);
      if (end == std::string_view::npos) break;
      std::string_view event = stream.substr(at, end - at);
      at = end + 2;
      char* out = append(writer_->payload(), R"({"type":"inference_chunk","job_id":")");
      out = escape(out, {job.id, job.id_len});
      out = append(out, R"(","data":")");
      char* const data = out;
      bool any = false;
      while (!event.empty()) {
        const size_t line_end = event.find('\n');
        std::string_view line = event.substr(0, line_end);
        event.remove_prefix(line_end == std::string_view::npos ? event.size() : line_end + 1);
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (any) out = append(out, "\\n");
        out = escape(out, line);
        any = true;
      }
      // An event without data lines sends nothing; its partly built frame text is overwritten by
      // the next one.
      if (!any) continue;
      // Compares the escaped data with [DONE]; escaping leaves that text unchanged.
      if (std::string_view(data, static_cast<size_t>(out - data)) == "[DONE]") {
        finish(slot, nullptr);
        return true;
      }
      out = append(out, "\"}");
      writer_->send(out);
    }
    // Keeps an incomplete trailing event for the next read.
    job.stream_len -= at;
    std::memmove(job.stream, job.stream + at, job.stream_len);
    return false;
  }

  // Sends inference_done (error == nullptr) or inference_error, and frees the slot.
  void finish(size_t slot, const char* error) {
    Job& job = jobs_[slot];
    char* out = writer_->payload();
    out = append(out, error == nullptr ? R"({"type":"inference_done","job_id":")"
                                       : R"({"type":"inference_error","job_id":")");
    out = escape(out, {job.id, job.id_len});
    if (error != nullptr) {
      out = append(out, R"(","message":")");
      out = escape(out, error);
    }
    out = append(out, "\"}");
    writer_->send(out);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, job.fd, nullptr);
    ::close(job.fd);
    job.fd = -1;
    // The done state stops job_readable's loop, and pushing the slot lets the next request reuse
    // it.
    job.state = Job::State::done;
    free_[free_count_++] = slot;
  }

  int backend_port_;
  int coordinator_ = -1;
  int epoll_ = -1;
  std::unique_ptr<Job[]> jobs_;
  std::unique_ptr<size_t[]> free_;
  // The number of valid entries in free_, counted from its start.
  size_t free_count_ = 0;
  std::unique_ptr<char[]> in_;       // coordinator bytes not yet parsed
  size_t in_len_ = 0;
  std::unique_ptr<char[]> scratch_;  // the request being written to the backend
  std::optional<FrameWriter> writer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor-relay COORDINATOR_PORT BACKEND_PORT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a closed socket makes write fail, and write_all exits with a
  // message instead of the process being killed by the signal.
  Relay relay(std::atoi(argv[1]), std::atoi(argv[2]));
  // run() never returns; the process ends only through exit.
  relay.run();
}
