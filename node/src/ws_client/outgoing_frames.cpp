/*
 * Follows WebSocket frame boundaries in an outgoing byte stream with a three-phase state machine
 * (first byte, header, payload) kept across calls, so a frame split over several writes is still
 * tracked, and stops before the first byte of a Close frame. A separate helper reads a Close
 * frame's status code, unmasking it when the mask bit is set.
 */
#include "node/src/ws_client/outgoing_frames.h"

#include <algorithm>

namespace velloc::node::ws {

namespace {

constexpr unsigned char kCloseOpcode = 0x8;

// Header length from its second byte: 2, plus 2 or 8 bytes of extended length, plus 4 bytes of
// mask key when the mask bit is set.
std::size_t header_length(unsigned char second) {
  const unsigned length7 = second & 0x7Fu;
  const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  // For a second byte 0xFE: length7 is 126 and the mask bit is set, so 2 + 2 + 4 = 8.
  return 2 + extended + ((second & 0x80u) != 0 ? 4 : 0);
}

std::uint64_t payload_length(std::span<const unsigned char> header) {
  const unsigned length7 = header[1] & 0x7Fu;
  if (length7 < 126) return length7;
  const std::size_t bytes = length7 == 126 ? 2 : 8;
  std::uint64_t n = 0;
  // The extended length is big-endian: bytes 0x01 0x00 give 256.
  for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | header[2 + i];
  return n;
}

}  // namespace

std::size_t OutgoingFrameScanner::advance_until_close(std::span<const unsigned char> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (phase_) {
      case Phase::first_byte:
        // The opcode is tested only at a frame start, so payload bytes never count as a Close.
        if ((bytes[i] & 0x0Fu) == kCloseOpcode) return i;
        header_[0] = bytes[i++];
        have_ = 1;
        need_ = 2;
        phase_ = Phase::header;
        break;
      case Phase::header:
        header_[have_++] = bytes[i++];
        if (have_ == 2) need_ = header_length(header_[1]);
        if (have_ == need_) {
          remaining_ = payload_length(std::span(header_).first(have_));
          // A zero-length payload goes straight back to the next frame's first byte.
          phase_ = remaining_ == 0 ? Phase::first_byte : Phase::payload;
        }
        break;
      case Phase::payload: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) phase_ = Phase::first_byte;
        break;
      }
    }
  }
  return i;
}

std::optional<std::uint16_t> close_frame_code(std::span<const unsigned char> frame) {
  if (frame.size() < 2) return std::nullopt;
  const std::size_t header = header_length(frame[1]);
  if (frame.size() < header + 2 || payload_length(frame) < 2) return std::nullopt;
  unsigned char first = frame[header];
  unsigned char second = frame[header + 1];
  if ((frame[1] & 0x80u) != 0) {
    // The mask key sits in the four bytes just before the payload, and its first two bytes unmask
    // the code.
    first ^= frame[header - 4];
    second ^= frame[header - 3];
  }
  return static_cast<std::uint16_t>((first << 8) | second);
}

}  // namespace velloc::node::ws
