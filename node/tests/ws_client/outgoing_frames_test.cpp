/*
 * Tests OutgoingFrameScanner, which walks a byte stream of WebSocket client frames and returns how
 * many bytes come before the first Close frame. It keeps its place between calls, so headers and
 * payloads split across calls still parse. It also tests close_frame_code, which reads a Close
 * frame's status code. The frames are built by hand with RFC 6455 headers, using 7-, 16- and
 * 64-bit lengths, masked or not.
 */
#include "node/src/ws_client/outgoing_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velloc::node::ws {
namespace {

using Bytes = std::vector<unsigned char>;

// One client frame: FIN set, the given opcode, masked with a fixed key.
Bytes frame(unsigned char opcode, std::size_t payload_size, bool masked = true) {
  // FIN is the top bit of the first byte. Lengths under 126 fit in 7 bits; up to 65535, a 126
  // marker is followed by two big-endian bytes; above that, a 127 marker is followed by eight. For
  // example, a masked 300-byte frame gets the bytes 0xFE, 0x01, 0x2C.
  Bytes out{static_cast<unsigned char>(0x80 | opcode)};
  const unsigned char mask_bit = masked ? 0x80 : 0x00;
  if (payload_size < 126) {
    out.push_back(static_cast<unsigned char>(mask_bit | payload_size));
  } else if (payload_size < 65536) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<unsigned char>(payload_size >> 8));
    out.push_back(static_cast<unsigned char>(payload_size));
  } else {
    out.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(payload_size >> shift));
  }
  // The payload is not XORed with the key. Only the header lengths decide where frames end, so the
  // scanner's result does not depend on the payload bytes.
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.insert(out.end(), key, key + 4);
  // Payload bytes that look like headers: 0x88 is a Close's first byte.
  for (std::size_t i = 0; i < payload_size; ++i) out.push_back(0x88);
  return out;
}

// The two-byte code is written big-endian over the payload and XORed with the first two key bytes
// when masked. For example, 1009 is 0x03F1, which is stored as 0x11, 0xC5.
Bytes close_frame(std::uint16_t code, bool masked = true) {
  Bytes out = frame(0x8, 2, masked);
  unsigned char first = static_cast<unsigned char>(code >> 8);
  unsigned char second = static_cast<unsigned char>(code);
  if (masked) {
    first ^= 0x12;
    second ^= 0x34;
  }
  out[out.size() - 2] = first;
  out[out.size() - 1] = second;
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `stream` in pieces of the given sizes (the last piece takes the rest) and returns the
// offset where the scanner stopped.
std::size_t scan_in_pieces(const Bytes& stream, const std::vector<std::size_t>& sizes) {
  OutgoingFrameScanner scanner;
  std::size_t offset = 0;
  for (std::size_t k = 0; offset < stream.size(); ++k) {
    // Once the sizes run out, the last piece takes the rest of the stream; std::min clips a piece
    // that reaches past the end.
    const std::size_t want = k < sizes.size() ? sizes[k] : stream.size() - offset;
    const std::size_t n = std::min(want, stream.size() - offset);
    const std::size_t passed = scanner.advance_until_close(std::span(stream).subspan(offset, n));
    offset += passed;
    // Passing fewer bytes than it was given means the scanner stopped at a Close, so feeding ends
    // and the offset reached is the result.
    if (passed < n) break;
  }
  return offset;
}

// Each stream is the passing frames, then Close 1009, then one more text frame. The scanner must
// stop exactly at the Close whether the stream is fed whole, one byte at a time, or cut at random
// into pieces of 1 to 40 bytes; the fixed seed keeps the cuts repeatable. One case starts with a
// hand-built masked text frame whose FIN is clear, followed by a continuation frame.
TEST(OutgoingFrames, StopsAtTheFirstCloseHoweverTheBytesAreSplit) {
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // frames that pass
  };
  const std::vector<Case> cases = {
      {"close first", {}},
      {"after a short text", {frame(0x1, 5)}},
      {"after an empty text and a pong", {frame(0x1, 0), frame(0xA, 125)}},
      {"after a 16-bit length", {frame(0x1, 126), frame(0x1, 65535)}},
      {"after a 64-bit length", {frame(0x1, 65536)}},
      {"after a continuation", {Bytes{0x01, 0x83, 1, 2, 3, 4, 'a', 'b', 'c'}, frame(0x0, 3)}},
      {"unmasked frames", {frame(0x1, 200, false), frame(0x9, 1, false)}},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes passing = concat(c.before);
    const Bytes stream = concat({passing, close_frame(1009), frame(0x1, 4)});
    // Whole, one byte at a time, and random cuts.
    EXPECT_EQ(scan_in_pieces(stream, {}), passing.size());
    EXPECT_EQ(scan_in_pieces(stream, std::vector<std::size_t>(stream.size(), 1)), passing.size());
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> sizes;
      std::uniform_int_distribution<std::size_t> cut(1, 40);
      // Cut sizes are added until they cover the stream; the last one may run past the end and is
      // clipped.
      for (std::size_t total = 0; total < stream.size(); total += sizes.back()) sizes.push_back(cut(rng));
      EXPECT_EQ(scan_in_pieces(stream, sizes), passing.size());
    }
  }
}

TEST(OutgoingFrames, NoCloseMeansEverythingPassesAndEndsBetweenFrames) {
  const Bytes stream = concat({frame(0x1, 3), frame(0x2, 300), frame(0x9, 0)});
  OutgoingFrameScanner scanner;
  // The first frame is 9 bytes (two header bytes, four key bytes and three payload bytes), so the
  // tenth byte begins the second frame's header and the scanner is mid-frame.
  EXPECT_EQ(scanner.advance_until_close(std::span(stream).first(10)), 10u);
  EXPECT_FALSE(scanner.at_frame_start());
  EXPECT_EQ(scanner.advance_until_close(std::span(stream).subspan(10)), stream.size() - 10);
  EXPECT_TRUE(scanner.at_frame_start());
}

// close_frame_code undoes the mask: the masked 1009 and the unmasked 1002 both read back. A frame
// one byte short, or a Close with no payload, gives nullopt.
TEST(OutgoingFrames, CloseCodeIsUnmasked) {
  EXPECT_EQ(close_frame_code(close_frame(1009)), 1009);
  EXPECT_EQ(close_frame_code(close_frame(1002, false)), 1002);
  const Bytes cut = close_frame(1007);
  EXPECT_EQ(close_frame_code(std::span(cut).first(cut.size() - 1)), std::nullopt);
  EXPECT_EQ(close_frame_code(frame(0x8, 0)), std::nullopt);
}

}  // namespace
}  // namespace velloc::node::ws
