#include "node/src/backend/sse.h"

#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace velloc::node {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// text::is_valid_utf8 with the ASCII runs that make up most payloads skipped eight bytes at
// a time.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  return i == s.size() || text::is_valid_utf8(s.substr(i));
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `s` (well-formed UTF-8) without White_Space at either end.
std::string_view trim_white_space(std::string_view s) {
  // The usual payload, a JSON text after "data: ", has ASCII white space at most before it and
  // begins and ends with ASCII that is no white space.
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  const auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_white_space(text::next_code_point(s, i))) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    size_t i = start;
    if (!is_white_space(text::next_code_point(s, i))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string_view truncate_chars(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

SseBatch SseEventBuffer::push_chunk(std::string_view bytes) {
  SseBatch batch;
  append(bytes);
  while (auto payload = next_payload()) batch.payloads.push_back(std::move(*payload));
  batch.done = done_;
  return batch;
}

void SseEventBuffer::keep_rest() {
  const std::string_view left = buf_.substr(pos_);
  std::string kept;
  kept.reserve(left.size() + rest_.size());
  kept.append(left).append(rest_);
  text_ = std::move(kept);
  scan_from_ -= pos_;
  event_end_ = event_end_ > pos_ ? event_end_ - pos_ : 0;
  pos_ = 0;
  rest_ = {};
  buf_ = text_;
  in_place_ = false;
}

void SseEventBuffer::append(std::string_view bytes) {
  if (done_) return;
  // A chunk that was not cut to its end (the caller stopped taking payloads) keeps what it
  // still holds before the next one comes.
  if (in_place_ || !rest_.empty()) {
    if (!in_place_) buf_ = text_;  // the event that completes text_ first, then the chunk's rest
    keep_rest();
  }
  if (bytes.empty()) return;
  const bool has_cr = held_cr_ || std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
  if (!has_cr) {
    if (pos_ == buf_.size()) {
      // Nothing pending: the chunk is cut where it lies.
      text_.clear();
      buf_ = bytes;
      pos_ = event_end_ = scan_from_ = 0;
      in_place_ = true;
      return;
    }
    // The pending event ends at the chunk's first blank line (or one that the two make
    // together); only that much is copied, the rest is cut in place afterwards.
    size_t take = bytes.size();
    if (text_.back() == '\n' && bytes.front() == '\n') {
      take = 1;
    } else if (const size_t blank = bytes.find("\n\n"); blank != std::string_view::npos) {
      take = blank + 2;
    }
    text_.append(bytes.substr(0, take));
    buf_ = text_;
    rest_ = bytes.substr(take);
    return;
  }

  // CR LF folding over the whole stream: a CR is dropped exactly when an LF follows it, so a
  // CR at the end of a chunk waits for the next one.
  if (held_cr_) {
    held_cr_ = false;
    if (bytes.front() != '\n') text_ += '\r';
  }
  // Copied in runs between CRs.
  size_t i = 0;
  while (i < bytes.size()) {
    const void* found = std::memchr(bytes.data() + i, '\r', bytes.size() - i);
    const size_t cr = found == nullptr ? bytes.size() : static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
    text_.append(bytes.data() + i, cr - i);
    if (cr == bytes.size()) break;
    if (cr + 1 == bytes.size()) {
      held_cr_ = true;
      break;
    }
    if (bytes[cr + 1] != '\n') text_ += '\r';
    i = cr + 1;
  }
  buf_ = text_;
}

bool SseEventBuffer::find_event_end(size_t& first_newline) {
  size_t i = scan_from_;
  first_newline = std::string_view::npos;
  while (true) {
    i = buf_.find('\n', i);
    if (i == std::string_view::npos) {
      scan_from_ = buf_.size();
      return false;
    }
    if (i + 1 == buf_.size()) {
      scan_from_ = i;
      return false;
    }
    if (first_newline == std::string_view::npos) first_newline = i;
    if (buf_[i + 1] == '\n') {
      event_end_ = i + 2;
      scan_from_ = event_end_;
      return true;
    }
    i += 1;
  }
}

std::optional<std::string> SseEventBuffer::next_payload() {
  std::optional<std::string_view> view = next_payload_view();
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> SseEventBuffer::next_payload_view() {
  if (done_) return std::nullopt;
  while (true) {
    // The end of the line at pos_ when the search for the event's end has just passed it.
    size_t nl = std::string_view::npos;
    const size_t scanned_from = scan_from_;
    if (pos_ >= event_end_ && !find_event_end(nl)) {
      if (!rest_.empty()) {
        // text_ ended with the event it was waiting for: the chunk's rest is cut in place.
        text_.clear();
        buf_ = rest_;
        rest_ = {};
        pos_ = event_end_ = scan_from_ = 0;
        in_place_ = true;
        continue;
      }
      if (in_place_) {
        keep_rest();
      } else {
        // Only the unfinished event is kept; dropping the consumed front costs no more than
        // the text appended since the last blank line.
        text_.erase(0, pos_);
        scan_from_ -= pos_;
        pos_ = 0;
        event_end_ = 0;
        buf_ = text_;
      }
      return std::nullopt;
    }
    if (scanned_from != pos_ || nl == std::string_view::npos) nl = buf_.find('\n', pos_);
    std::string_view line = buf_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (pos_ + 1 == event_end_) pos_ = event_end_;  // what is left is the blank line
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "data:") continue;
    std::string_view raw = line.substr(5);
    if (!valid_utf8(raw)) {
      lossy_ = text::utf8_lossy(raw);
      raw = lossy_;
    }
    const std::string_view payload = trim_white_space(raw);
    if (payload.empty()) continue;
    if (payload == "[DONE]") {
      done_ = true;
      std::string().swap(text_);
      std::string().swap(lossy_);
      buf_ = rest_ = {};
      in_place_ = held_cr_ = false;
      pos_ = event_end_ = scan_from_ = 0;
      return std::nullopt;
    }
    return payload;
  }
}

}  // namespace velloc::node
