// Any bytes as a JSON document: the generic reader must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velloc::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
