// Reply parsing over arbitrary bytes, read in small uneven pieces: it must never crash, hang or allocate
// beyond what the input supplies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size and the reader's buffer size, so refill boundaries move around.
  std::size_t chunk = 1 + data[0] % 17;
  std::size_t buf = (data[0] & 0x80) ? vemo::kRespReaderBufSize : 1 + data[0] % 7;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  vemo::MemorySource src(in, chunk);
  vemo::RespReader reader(src, buf);
  // Read replies until the input runs out, as consecutive replies share one connection's buffer.
  for (int i = 0; i < 64; ++i) {
    vemo::RedisReply r = vemo::readReply(reader);
    if (r.error) {
      if (*r.error == "redis: unexpected end of reply") break;
      continue;
    }
    if (r.value.isText()) (void)r.value.text().size();
  }
  return 0;
}
