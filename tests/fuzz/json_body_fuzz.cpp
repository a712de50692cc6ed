// Drives the lenient request-body reader and the answer writer with arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vemo::JsonBody body(text, {"balance", "withdrawal"});
  // The key list mixes the two names handed to the constructor above with names that were not.
  for (std::string_view key : {"id", "pageNum", "balance", "withdrawal", "param", "password"}) {
    (void)body.str(key);
    (void)body.i64(key);
    (void)body.dec2(key);
    // The pointer goes on unchecked, so the three converters must also take whatever find gives
    // for an absent key.
    const auto* raw = body.find(key);
    (void)vemo::jsonToStr(raw);
    (void)vemo::jsonToInt(raw);
    (void)vemo::anyToStr(raw);
  }
  vemo::JsonBody nested = body.object("param");
  (void)nested.str("phone");
  vemo::JsonWriter w;
  w.beginObject().field("msg", text).endObject();
  return 0;
}
