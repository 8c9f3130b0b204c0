// Cutting of a server-sent-event body into "data:" payloads, shared by the job relay and the
// self-benchmark, plus the two small text helpers they need (CR LF folding, character prefix).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloc::node {

// `text` with every "\r\n" replaced by "\n" in one left-to-right pass over non-overlapping
// pairs; a lone "\r" or "\n" stays (so CR CR LF becomes CR LF).
std::string normalize_newlines(std::string_view text);

// The longest prefix of `text` holding at most `n` characters (Unicode scalar values). Never
// cuts inside a UTF-8 sequence; a text of n characters or fewer comes back whole. On ill-formed
// input a stray continuation byte counts with the character before it.
std::string_view truncate_chars(std::string_view text, size_t n);

// The most a reader of a backend's event stream (the job relay, the self-benchmark) holds of
// one unfinished event; a longer one fails the stream with kEventTooLarge as its cause.
inline constexpr size_t kMaxEventBytes = size_t{64} << 20;
inline constexpr std::string_view kEventTooLarge = "event larger than 64 MiB";

// What one chunk completed: the payloads in stream order, and whether "[DONE]" was met
// (nothing after it is returned).
struct SseBatch {
  std::vector<std::string> payloads;
  bool done = false;
};

// The pending text of one event stream. The stream is read as if it had arrived in one piece:
// a UTF-8 character or a CR LF pair split across two chunks is joined, not replaced, and the
// text is scanned once, so the cost is linear in the stream's length however it is cut.
//
// An event ends at a blank line ("\n\n" after CR LF folding). Within a complete event each line
// that begins with "data:" gives its rest, trimmed of Unicode White_Space at both ends, as one
// payload; empty payloads are skipped; "[DONE]" ends the stream. Other lines (event, id, retry,
// comments, " data:") are ignored. Text that no blank line has ended stays pending and is never
// returned if the stream ends first. Ill-formed UTF-8 in a payload becomes U+FFFD.
//
// A chunk without CR is cut where it lies: only the end of the event that an earlier chunk
// left unfinished, and the unfinished event at its own end, are copied into the buffer.
//
// Not thread-safe; one buffer per stream.
class SseEventBuffer {
 public:
  // Appends one chunk of body bytes and returns the payloads it completes.
  SseBatch push_chunk(std::string_view bytes);

  // The same in two steps, without building a list: `append` a chunk, then take payloads
  // with `next_payload` until it gives nullopt. After "[DONE]" both do nothing. The chunk's
  // bytes must stay in place until next_payload gives nullopt or the next append, whichever
  // comes first: the payloads are cut from them.
  void append(std::string_view bytes);
  std::optional<std::string> next_payload();
  // next_payload() without the copy: the payload as a view of the chunk or of the pending
  // text, well-formed UTF-8, valid until the next call on the buffer.
  std::optional<std::string_view> next_payload_view();

  // True once "[DONE]" was met.
  bool done() const { return done_; }
  // Bytes held back once the chunk's payloads have been taken: the unfinished event, plus a
  // trailing CR. For tests of the memory bound.
  size_t pending_size() const { return buf_.size() - pos_ + rest_.size() + (held_cr_ ? 1 : 0); }

 private:
  // Finds the end of the next complete event (event_end_); `first_newline` is the first LF
  // the search met (npos: none before the end).
  bool find_event_end(size_t& first_newline);
  // Copies what is left of a chunk that is being cut in place into text_, which buf_ then
  // shows: the stream's unfinished event.
  void keep_rest();

  std::string text_;       // owned text, CR LF folded: the unfinished event of earlier chunks
  std::string_view buf_;   // the text being cut: text_, or the caller's chunk itself
  std::string_view rest_;  // the caller's chunk after the event that completes text_
  size_t pos_ = 0;         // start of the next line to look at in buf_
  size_t event_end_ = 0;   // end of the complete event being read (0: none)
  size_t scan_from_ = 0;   // where the search for the next blank line resumes
  std::string lossy_;      // a payload whose ill-formed bytes were replaced
  bool in_place_ = false;  // buf_ is the caller's chunk
  bool held_cr_ = false;   // a CR that ended the last chunk, folded if an LF follows
  bool done_ = false;
};

}  // namespace velloc::node
