/*
 * Sets libcurl up once; threads calling meanwhile wait until it is done.
 */
#include "platform/curl.hpp"

#include <mutex>

namespace vemo {

void ensureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace vemo
