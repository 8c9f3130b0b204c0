#include "node/src/backend/sse.h"

#include <cstring>

#include "common/text.h"

namespace velloc::node {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the trailing bytes of `s` that start a well-formed UTF-8 sequence but stop before
// its end. Such a tail is held back until the next chunk: decoding it now would turn a
// character cut by the chunk border into U+FFFD. A tail that is already ill-formed decodes the
// same now as later, so it is not held.
size_t incomplete_utf8_tail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[s.size() - k]);
    if (is_continuation(c)) continue;
    const text::Utf8Lead lead = text::utf8_lead(c);
    if (lead.length <= k) return 0;
    for (size_t j = 1; j < k; ++j) {
      const auto n = static_cast<unsigned char>(s[s.size() - k + j]);
      const unsigned char l = j == 1 ? lead.second_lo : 0x80;
      const unsigned char h = j == 1 ? lead.second_hi : 0xBF;
      if (n < l || n > h) return 0;
    }
    return k;
  }
  return 0;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `s` (well-formed UTF-8) without White_Space at either end.
std::string_view trim_white_space(std::string_view s) {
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

void SseEventBuffer::append(std::string_view bytes) {
  if (done_) return;
  std::string joined;
  std::string_view input = bytes;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(bytes);
    input = joined;
  }
  const size_t tail = incomplete_utf8_tail(input);
  carry_.assign(input.substr(input.size() - tail));
  input.remove_suffix(tail);

  std::string lossy;
  if (!text::is_valid_utf8(input)) {
    lossy = text::utf8_lossy(input);
    input = lossy;
  }
  if (input.empty()) return;

  // CR LF folding over the whole stream: a CR is dropped exactly when an LF follows it, so a
  // CR at the end of a chunk waits for the next one.
  if (held_cr_) {
    held_cr_ = false;
    if (input.front() != '\n') text_ += '\r';
  }
  // Copied in runs between CRs: most streams have none, and then this is one append.
  size_t i = 0;
  while (i < input.size()) {
    const void* found = std::memchr(input.data() + i, '\r', input.size() - i);
    const size_t cr = found == nullptr ? input.size() : static_cast<size_t>(static_cast<const char*>(found) - input.data());
    text_.append(input.data() + i, cr - i);
    if (cr == input.size()) break;
    if (cr + 1 == input.size()) {
      held_cr_ = true;
      break;
    }
    if (input[cr + 1] != '\n') text_ += '\r';
    i = cr + 1;
  }
}

bool SseEventBuffer::find_event_end() {
  size_t i = scan_from_;
  while (true) {
    i = text_.find('\n', i);
    if (i == std::string::npos) {
      scan_from_ = text_.size();
      return false;
    }
    if (i + 1 == text_.size()) {
      scan_from_ = i;
      return false;
    }
    if (text_[i + 1] == '\n') {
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
    if (pos_ >= event_end_ && !find_event_end()) {
      // Only the unfinished event is kept; dropping the consumed front costs no more than the
      // text appended since the last blank line.
      text_.erase(0, pos_);
      scan_from_ -= pos_;
      pos_ = 0;
      event_end_ = 0;
      return std::nullopt;
    }
    const size_t nl = text_.find('\n', pos_);
    std::string_view line(text_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "data:") continue;
    const std::string_view payload = trim_white_space(line.substr(5));
    if (payload.empty()) continue;
    if (payload == "[DONE]") {
      done_ = true;
      std::string().swap(text_);
      carry_.clear();
      held_cr_ = false;
      pos_ = event_end_ = scan_from_ = 0;
      return std::nullopt;
    }
    return payload;
  }
}

}  // namespace velloc::node
