// Coordinator frames are outside input: the reader must never crash, never read outside the
// frame, and place every positioned error inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.h"
#include "node/src/ws_client/protocol/coordinator_message.h"

namespace {

void check_position(std::string_view text, const velloc::json::ReadError& e) {
  if (!e.positioned()) return;
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < text.size() && line < e.line; ++i) {
    if (text[i] == '\n') ++line, line_start = i + 1;
  }
  if (line != e.line) std::abort();
  const size_t end = text.find('\n', line_start);
  const size_t line_length = (end == std::string_view::npos ? text.size() : end) - line_start;
  if (e.column > line_length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  velloc::json::Reader typed(text);
  const auto message = velloc::node::read_coordinator_message(typed);
  if (message) {
    (void)velloc::node::describe_coordinator_message(*message);
  } else {
    check_position(text, typed.error());
  }

  velloc::json::Reader generic(text);
  velloc::json::Value value;
  const bool generic_ok = velloc::json::read_document(generic, value);
  if (!generic_ok) check_position(text, generic.error());
  // A frame that reads as a message is one well-formed JSON document.
  if (message && !generic_ok) std::abort();
  return 0;
}
