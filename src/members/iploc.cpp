#include "members/iploc.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/curl.hpp"

namespace vemo {

namespace {

constexpr std::string_view kPrimaryPath = "/json/";
constexpr std::string_view kPrimaryQuery = "?lang=zh-CN&fields=status,country,city";
constexpr std::string_view kSecondaryPath = "/outGetIpInfo";
constexpr const char* kFormContentType = "Content-Type: application/x-www-form-urlencoded";
constexpr long kMaxRedirects = 10;

using json = nlohmann::json;

struct BodySink {
  std::string body;
};

// Returning less than offered makes curl abort the transfer, which is how an oversized answer
// becomes a failed lookup instead of unbounded memory.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > IpLocator::kMaxBodyBytes) return 0;
  sink->body.append(data, n);
  return n;
}

// The whole body of a completed transfer, or nothing when the request could not be made, timed out
// or the answer was too long. The HTTP status is not looked at: the services' JSON tells success.
std::optional<std::string> httpFetch(const std::string& url, const std::string* formBody,
                                     std::chrono::milliseconds timeout) {
  ensureCurlGlobalInit();
  CurlEasy handle(curl_easy_init());
  if (!handle) return std::nullopt;
  CURL* h = handle.get();
  BodySink sink;
  CurlSlist headers;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Signals cannot be used for time-outs in a multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The services are reached directly; a proxy variable in the service's environment is not ours.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  if (formBody) {
    headers.reset(curl_slist_append(nullptr, kFormContentType));
    // The body is tiny; waiting for a 100-continue would only cost time.
    if (headers) curl_slist_append(headers.get(), "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(formBody->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, formBody->c_str());
  }

  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  return std::move(sink.body);
}

// Reads an optional name: a missing key or null is absent, a string is the name. Any other type
// means the answer is not what the service promises, and the caller drops it whole.
bool readName(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

ipLocation parsePrimary(const std::string& body) {
  const json answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return {};
  auto status = answer.find("status");
  if (status == answer.end() || !status->is_string() || status->get_ref<const std::string&>() != "success")
    return {};
  ipLocation loc;
  if (!readName(answer, "country", loc.Country) || !readName(answer, "city", loc.City)) return {};
  return loc;
}

ipLocation parseSecondary(const std::string& body) {
  const json answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return {};
  auto code = answer.find("code");
  if (code == answer.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0) return {};
  auto data = answer.find("data");
  if (data == answer.end() || data->is_null()) return {};
  if (!data->is_object()) return {};
  ipLocation loc;
  if (!readName(*data, "country", loc.Country) || !readName(*data, "city", loc.City)) return {};
  return loc;
}

std::optional<std::string> envSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The fixed paths start with '/', so a base written with a trailing slash would double it.
std::optional<std::string> baseUrlSetting(const char* name) {
  auto value = envSetting(name);
  if (!value) return value;
  while (!value->empty() && value->back() == '/') value->pop_back();
  if (value->empty()) return std::nullopt;
  return value;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Sub-delims, ':' and '@' may stand in a path segment unescaped.
constexpr std::string_view kSegmentExtras = "!$&'()*+,;=:@";

bool mayStandInSegment(unsigned char c) {
  return isUnreserved(c) || kSegmentExtras.find(static_cast<char>(c)) != std::string_view::npos;
}

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0x0F]);
}

IpLocator& processLocator() {
  static IpLocator locator(ipLocServicesFromEnv());
  return locator;
}

}  // namespace

namespace iploc {

std::string pathSegmentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (mayStandInSegment(c))
      out.push_back(ch);
    else
      appendPercent(out, c);
  }
  return out;
}

std::string formEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c))
      out.push_back(ch);
    else if (c == ' ')
      out.push_back('+');
    else
      appendPercent(out, c);
  }
  return out;
}

}  // namespace iploc

IpLocServices ipLocServicesFromEnv() {
  IpLocServices services;
  services.primaryUrl = baseUrlSetting("IPLOC_PRIMARY_URL");
  services.secondaryUrl = baseUrlSetting("IPLOC_SECONDARY_URL");
  services.accessKey = envSetting("IPLOC_ACCESS_KEY").value_or("");
  return services;
}

IpLocator::IpLocator(IpLocServices services) : services_(std::move(services)) {}

ipLocation IpLocator::askPrimary(const std::string& address) const {
  if (!services_.primaryUrl) return {};
  std::string url = *services_.primaryUrl;
  url += kPrimaryPath;
  url += iploc::pathSegmentEscape(address);
  url += kPrimaryQuery;
  auto body = httpFetch(url, nullptr, services_.timeout);
  return body ? parsePrimary(*body) : ipLocation{};
}

ipLocation IpLocator::askSecondary(const std::string& address) const {
  if (!services_.secondaryUrl) return {};
  std::string url = *services_.secondaryUrl;
  url += kSecondaryPath;
  const std::string form =
      "accessKey=" + iploc::formEscape(services_.accessKey) + "&ip=" + iploc::formEscape(address);
  auto body = httpFetch(url, &form, services_.timeout);
  return body ? parseSecondary(*body) : ipLocation{};
}

ipLocation IpLocator::lookup(const std::string& address) {
  if (address.empty()) return {};
  {
    std::lock_guard lock(ipLocMu);
    auto it = ipLocCache.find(address);
    if (it != ipLocCache.end()) return it->second;
  }

  ipLocation result = askPrimary(address);
  // A partial first answer (only one name) is kept as it is.
  if (!result.Country && !result.City) result = askSecondary(address);

  // Declared before the lock so a dropped full cache is freed after the lock is released.
  std::unordered_map<std::string, ipLocation> dropped;
  {
    std::lock_guard lock(ipLocMu);
    if (ipLocCache.size() > kCacheLimit) dropped.swap(ipLocCache);
    ipLocCache.insert_or_assign(address, result);
  }
  return result;
}

std::size_t IpLocator::cacheSize() const {
  std::lock_guard lock(ipLocMu);
  return ipLocCache.size();
}

void IpLocator::fillCacheForTest(std::size_t n) {
  std::lock_guard lock(ipLocMu);
  for (std::size_t i = 0; i < n; ++i)
    ipLocCache.insert_or_assign("prefill-" + std::to_string(i), ipLocation{});
}

ipLocation getIpLocation(const std::string& address) {
  return processLocator().lookup(address);
}

std::size_t ipLocCacheSize() {
  return processLocator().cacheSize();
}

}  // namespace vemo
