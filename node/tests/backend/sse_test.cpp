/*
 * Tests SseEventBuffer, which turns a byte stream cut into arbitrary chunks into data payloads and
 * a done flag, together with two text helpers. A table of hand-written cases fixes the exact
 * cutting rules. A randomized test checks that every way of splitting a stream gives the same
 * outcome as one push and as a slow reference that normalizes the whole stream first. Further
 * tests bound what the buffer keeps pending, check linear cost on a huge event, and exercise the
 * pull interface of append, next_payload and done.
 */
#include "node/src/backend/sse.h"

#include <gtest/gtest.h>

#include "common/text.h"

#include <random>
#include <string>
#include <vector>

namespace velloc::node {
namespace {

// Result of a whole feed. The defaulted == makes payload order and the done flag both count.
struct Outcome {
  std::vector<std::string> payloads;
  bool done = false;
  bool operator==(const Outcome&) const = default;
};

// Pushes chunks in order through one fresh buffer and gathers every payload. It stops at the first
// batch marked done, so chunks after the end marker are never pushed; the reference likewise
// returns at [DONE].
Outcome feed(const std::vector<std::string>& chunks) {
  SseEventBuffer buffer;
  Outcome out;
  for (const auto& c : chunks) {
    SseBatch batch = buffer.push_chunk(c);
    for (auto& p : batch.payloads) out.payloads.push_back(std::move(p));
    if (batch.done) {
      out.done = true;
      break;
    }
  }
  return out;
}

TEST(SseEventBufferTest, Cases) {
  // U+FFFD replacement character in UTF-8, expected wherever an ill-formed or truncated byte
  // sequence is decoded lossily.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Outcome expected;
  } cases[] = {
      {"events then done", {"data: a\n\ndata: b\n\ndata: [DONE]\n\n"}, {{"a", "b"}, true}},
      {"two data lines in one event", {"data:x\ndata: y\n\n"}, {{"x", "y"}, false}},
      {"event name line ignored", {"event: delta\nid: 7\nretry: 5\ndata: p\n\n"}, {{"p"}, false}},
      {"comment, empty and blank payloads", {": keep-alive\n\ndata:\n\ndata:   \t\n\n"}, {{}, false}},
      {"done with blanks stops the rest", {"data: [DONE]  \n\ndata: z\n\n"}, {{}, true}},
      {"done mid event drops the event's rest", {"data: a\ndata: [DONE]\ndata: b\n\n"}, {{"a"}, true}},
      {"unterminated tail never returned", {"data: a\n\ndata: b\n"}, {{"a"}, false}},
      {"payload waits for its blank line", {"data: a\n", "\n"}, {{"a"}, false}},
      {"crlf events", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {{"a", "b"}, false}},
      {"crlf blank line split over chunks", {"data: a\r\n\r", "\ndata: b\r", "\n\r\n"}, {{"a", "b"}, false}},
      {"cr cr lf keeps one cr", {"data: a\r\r\n\r\n"}, {{"a"}, false}},
      {"lone cr is no line end", {"data: a\rb\n\n"}, {{"a\rb"}, false}},
      {"blank line run", {"data: a\n\n\n\ndata: b\n\n"}, {{"a", "b"}, false}},
      {"prefix must start the line, lower case", {" data: x\nDATA: y\ndata x\ndata:z\n\n"}, {{"z"}, false}},
      {"two-byte character split", {"data: \xC3", "\xA9\n\n"}, {{"\xC3\xA9"}, false}},
      {"four-byte character split thrice", {"data: \xF0", "\x9F", "\x98", "\x80\n\n"}, {{"\xF0\x9F\x98\x80"}, false}},
      {"ill-formed byte", {"data: \xFF\n\n"}, {{fffd}, false}},
      {"truncated sequence then ascii", {"data: \xE2\x82", "x\n\n"}, {{fffd + "x"}, false}},
      {"unicode white space trimmed", {"data:\xC2\xA0x y\xE3\x80\x80\xE2\x80\xA8\n\n"}, {{"x y"}, false}},
      {"other characters kept", {"data: \xE2\x80\x8B" "x\n\n"}, {{"\xE2\x80\x8B" "x"}, false}},
  };
  // Each case puts its name in the trace, so a failure shows which row broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.chunks), c.expected);
  }
}

// The cutting done the slow, obvious way on the whole stream at once.
Outcome reference(const std::string& stream) {
  // Lossy decoding runs before newline normalization, so a truncated sequence is already U+FFFD
  // and CR LF pairs are judged on the full text. For example "\r\r\n" normalizes to "\r\n", and
  // the line loop below strips the CR that remains.
  const std::string t = normalize_newlines(text::utf8_lossy(stream));
  // Trims ASCII space, tab, CR and the no-break space C2 A0 from both ends. These are the only
  // white-space pieces random_stream produces, so this narrower set matches the buffer on these
  // streams.
  const auto trim = [](std::string_view v) {
    const auto ws_front = [&] {
      if (!v.empty() && (v[0] == ' ' || v[0] == '\t' || v[0] == '\r')) return size_t{1};
      if (v.substr(0, 2) == "\xC2\xA0") return size_t{2};
      return size_t{0};
    };
    const auto ws_back = [&] {
      if (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) return size_t{1};
      if (v.size() >= 2 && v.substr(v.size() - 2) == "\xC2\xA0") return size_t{2};
      return size_t{0};
    };
    while (size_t n = ws_front()) v.remove_prefix(n);
    while (size_t n = ws_back()) v.remove_suffix(n);
    return std::string(v);
  };
  Outcome out;
  size_t start = 0;
  // Each event ends at the first "\n\n". Text after the last one is an unterminated tail and never
  // yields a payload. The event keeps its final newline so the inner loop also sees its last line.
  for (size_t end; (end = t.find("\n\n", start)) != std::string::npos; start = end + 2) {
    const std::string event = t.substr(start, end + 1 - start);
    size_t line_start = 0;
    for (size_t nl; (nl = event.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
      std::string_view line(event.data() + line_start, nl - line_start);
      // Drops one CR left at a line end, as when "data: a\r\r\n" normalizes to "data: a\r\n".
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Only a lower-case "data:" at the very start of the line counts. Event, id, retry and
      // comment lines are skipped.
      if (line.substr(0, 5) != "data:") continue;
      const std::string payload = trim(line.substr(5));
      // Empty or all-blank payloads are dropped rather than returned.
      if (payload.empty()) continue;
      // [DONE] ends everything at once: later lines of the same event and all later events are
      // ignored.
      if (payload == "[DONE]") {
        out.done = true;
        return out;
      }
      out.payloads.push_back(payload);
    }
  }
  return out;
}

// Random streams built from pieces that stress the chunk borders: CR LF, lone CR, split
// characters, ill-formed bytes, "[DONE]".
std::string random_stream(std::mt19937& rng) {
  // The pieces include a truncated three-byte sequence, a lone 0xFF and lone CRs. This makes lossy
  // decoding and CR LF pairing meet every possible chunk border.
  static const std::vector<std::string> pieces = {
      "data:", "data: ", "\n", "\r\n", "\r", "\n\n", "\r\n\r\n", " ", "x", "yz", "\xC3\xA9",
      "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "event: e", ": c", "[DONE]",
      "\xC2\xA0", "\t"};
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  // Streams are 1 to 80 pieces long, short enough that trying every single cut stays cheap.
  std::uniform_int_distribution<int> length(1, 80);
  std::string s;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) s += pieces[pick(rng)];
  return s;
}

TEST(SseEventBufferTest, SplitInvariance) {
  // A fixed seed gives the same streams on every run, so a failure reproduces.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    const std::string stream = random_stream(rng);
    const Outcome whole = feed({stream});
    SCOPED_TRACE(::testing::Message() << "stream #" << round);
    // The one-chunk result must first match the reference. Every split variant below is then
    // compared with it.
    ASSERT_EQ(whole, reference(stream));
    // cut runs up to stream.size() inclusive, so an empty first or second chunk is tried too.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      ASSERT_EQ(feed({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    ASSERT_EQ(feed(bytes), whole) << "byte by byte";
    for (int k = 0; k < 20; ++k) {
      std::vector<std::string> chunks;
      size_t at = 0;
      while (at < stream.size()) {
        // Lengths start at 0, so empty chunks appear and must change nothing.
        const size_t len = std::uniform_int_distribution<size_t>(0, 7)(rng);
        chunks.push_back(stream.substr(at, len));
        at += len;
      }
      ASSERT_EQ(feed(chunks), whole) << "random cuts";
    }
  }
}

TEST(SseEventBufferTest, PendingHoldsOnlyTheUnfinishedEvent) {
  SseEventBuffer buffer;
  // A 1 MiB payload is emitted at once. Only the unterminated "data: tail" may stay pending
  // afterwards.
  std::string big(1 << 20, 'a');
  (void)buffer.push_chunk("data: " + big + "\n\ndata: tail");
  EXPECT_EQ(buffer.pending_size(), std::string("data: tail").size());
}

// A single event of many megabytes, arriving in small reads: a buffer that rescans its pending
// text from the start on every read would take hours here.
TEST(SseEventBufferTest, HugeEventCostsLinearTime) {
  SseEventBuffer buffer;
  const std::string piece(256, 'q');
  ASSERT_TRUE(buffer.push_chunk("data: ").payloads.empty());
  // 16 MiB pushed as 65536 pieces of 256 bytes, none of which may yield a payload early.
  constexpr size_t kPieces = (16u << 20) / 256;
  for (size_t i = 0; i < kPieces; ++i) ASSERT_TRUE(buffer.push_chunk(piece).payloads.empty());
  // A CR LF blank line closes the event, so CR LF framing is exercised at this size as well.
  SseBatch batch = buffer.push_chunk("\r\n\r\n");
  ASSERT_EQ(batch.payloads.size(), 1u);
  EXPECT_EQ(batch.payloads[0].size(), kPieces * 256);
}

TEST(SseEventBufferTest, NextPayloadPullsInOrder) {
  SseEventBuffer buffer;
  // All text is appended first; payloads are then pulled one at a time.
  buffer.append("data: 1\n\ndata: 2\n\ndata: [DONE]\n\ndata: 3\n\n");
  EXPECT_EQ(buffer.next_payload(), "1");
  EXPECT_EQ(buffer.next_payload(), "2");
  // Reaching [DONE] yields nullopt and sets done. "3" after it is never returned.
  EXPECT_EQ(buffer.next_payload(), std::nullopt);
  EXPECT_TRUE(buffer.done());
  buffer.append("data: 4\n\n");
  // Once done, newly appended events are ignored as well.
  EXPECT_EQ(buffer.next_payload(), std::nullopt);
}

TEST(TextHelpersTest, NormalizeNewlines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\r\nb", "a\nb"}, {"\r\r\n", "\r\n"}, {"\r", "\r"}, {"\n\r", "\n\r"},
      {"\r\n\r\n", "\n\n"}, {"", ""},
  };
  // Only a CR directly before LF is dropped. "\r\r\n" keeps its first CR, and a lone or trailing
  // CR stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_newlines(c.in), c.out);
  }
}

TEST(TextHelpersTest, TruncateChars) {
  std::string two_byte;
  for (int i = 0; i < 600; ++i) two_byte += "\xC3\xA9";
  // Counts characters, not bytes: 500 two-byte characters are 1000 bytes.
  EXPECT_EQ(truncate_chars(two_byte, 500).size(), 1000u);
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  // The four-byte character counts as one, so a limit of two keeps it whole after 'a' and cuts
  // only 'b'.
  EXPECT_EQ(truncate_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace velloc::node
