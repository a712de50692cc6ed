// Drives the URL-encoded form reader, percent-decoding and path cleaning with arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "platform/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vemo::parseUrlEncoded(text);
  (void)vemo::percentDecode(text, true);
  std::string clean = vemo::cleanPath(text);
  // Cleaning is idempotent and always yields a rooted path.
  if (clean.empty() || clean[0] != '/' || vemo::cleanPath(clean) != clean)
    throw std::logic_error("cleanPath");
  vemo::Request req;
  req.headers.emplace_back("Cookie", std::string(text));
  (void)req.cookie("token");
  return 0;
}
