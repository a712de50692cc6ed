#include "platform/log.hpp"

#include <unistd.h>

#include <string>

#include "platform/timefmt.hpp"

namespace vemo {

void logLine(std::string_view text) {
  std::string line = logTimestamp(nowSeconds());
  line += ' ';
  line += text;
  line += '\n';
  // One write per line keeps concurrent lines from interleaving.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vemo
