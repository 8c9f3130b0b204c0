// Any bytes as a config document: the record reader and its position reports must never
// crash, whatever toml++ makes of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "node/src/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velloc::text::is_valid_utf8(text)) return 0;  // refused before parsing
  (void)velloc::node::deserialize_node_config(text);
  return 0;
}
