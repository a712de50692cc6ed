// Drives the raw member reader of stored settings objects (the fee rates per term) with arbitrary bytes:
// every member it returns must be a slice that reads back as one JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "platform/money.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto members = vemo::rawObjectMembers(text);
  if (!members) return 0;
  for (const auto& [key, raw] : *members) {
    if (!vemo::ordered_json::accept(raw)) std::abort();
    (void)vemo::parseDec(raw);
  }
  return 0;
}
