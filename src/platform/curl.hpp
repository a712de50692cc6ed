#pragma once

#include <curl/curl.h>

#include <memory>

namespace vemo {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// libcurl's process-wide set-up, done once before the first handle is made.
void ensureCurlGlobalInit();

}  // namespace vemo
