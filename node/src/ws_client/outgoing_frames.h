// Frame boundaries in the byte stream that a WebSocket client writes (RFC 6455 section 5.2),
// for the layer under the WebSocket stream that keeps Close frames off the wire: the stream
// library answers an over-long message or a protocol violation with a Close of its own, and
// the agent never closes a connection with one (it drops the connection instead).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velloc::node::ws {

class OutgoingFrameScanner {
 public:
  // Advances over the leading bytes of `bytes` up to, not including, the first byte of a Close
  // frame, and returns how many it passed: bytes.size() when no Close frame starts in them.
  // The bytes of one frame may come split anywhere over any number of calls.
  std::size_t advance_until_close(std::span<const unsigned char> bytes);

  // True between frames.
  bool at_frame_start() const { return phase_ == Phase::first_byte; }

 private:
  enum class Phase : std::uint8_t { first_byte, header, payload };

  Phase phase_ = Phase::first_byte;
  std::array<unsigned char, 14> header_{};  // the largest header: 2 + 8 length + 4 mask key
  std::size_t have_ = 0;                    // header bytes seen
  std::size_t need_ = 2;                    // header length, known after its second byte
  std::uint64_t remaining_ = 0;             // payload bytes still to come
};

// The status code carried by the Close frame that starts at `frame` (masked or not), or nullopt
// when the bytes do not hold a whole header and two payload bytes.
std::optional<std::uint16_t> close_frame_code(std::span<const unsigned char> frame);

}  // namespace velloc::node::ws
