/*
 * Runs the address-to-location lookup against small HTTP servers on the loopback interface and
 * checks its results, its requests and its cache. A lookup asks a first service, turns to a second
 * when the first gives nothing usable, and remembers the outcome, even an empty one. Each stub
 * server works on its own thread and records requests under a mutex. Tests stop a server before
 * they count its requests, because stopping serves what is still queued and joins the thread.
 * Names differ between the two services, so a result shows which one answered.
 */
#include "members/iploc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vemo {
namespace {

using namespace std::chrono_literals;

// One request as it came over the wire. If a header is sent twice, the later value replaces the
// earlier one.
struct RecordedRequest {
  std::string requestLine;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A loopback HTTP server that records every request and answers each with one canned response.
// In hang mode it records the request and then keeps the connection silent until stopped, which
// makes the client run into its time-out without the test sleeping.
class StubServer {
 public:
  // statusLine has no line end of its own because the reply adds it, while extraHeaders is
  // inserted unchanged, so a line without \r\n would run into the blank line that ends the
  // headers.
  struct Options {
    std::string body;
    std::string statusLine = "HTTP/1.1 200 OK";
    std::string extraHeaders;  // each line ending in \r\n
    bool hang = false;
  };

  // The socket is already listening when the constructor returns, so a client may connect at once;
  // its connection waits in the queue until the thread accepts it.
  explicit StubServer(Options options) : options_(std::move(options)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so several servers can run side by side.
    // getsockname then reads back which one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listenFd_);
      // A destructor does not run for an object whose constructor throws, so the socket had to be
      // closed by hand before this.
      throw std::runtime_error("bind/listen");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts in the constructor body, after all members have been initialised. Started
    // from the initialiser list, it could use the mutex and the flag, which are declared later,
    // before they exist.
    thread_ = std::thread([this] { serve(); });
  }

  explicit StubServer(std::string body, bool hang = false) : StubServer(answering(std::move(body), hang)) {}

  static Options answering(std::string body, bool hang) {
    Options o;
    o.body = std::move(body);
    o.hang = hang;
    return o;
  }

  ~StubServer() {
    // The thread has to end before the socket is closed, since it still polls and accepts on that
    // descriptor.
    stop();
    ::close(listenFd_);
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Releases a hanging connection and serves whatever is still queued, so every request a client
  // made before this call has been recorded afterwards.
  void stop() {
    {
      // Setting the flag under the lock means that a hanging connection cannot check it, find it
      // false and then miss the wake-up that follows.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    // Tests call stop themselves and the destructor calls it again; the check makes the second
    // call harmless.
    if (thread_.joinable()) thread_.join();
  }

  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t requestCount() const { return requests().size(); }

 private:
  void serve() {
    for (;;) {
      pollfd pfd{listenFd_, POLLIN, 0};
      // The wait is limited to 20 ms so that the loop comes round to look at the stop flag even
      // when no client connects.
      const int ready = ::poll(&pfd, 1, 20);
      if (ready <= 0) {
        std::lock_guard lock(mu_);
        // The flag is looked at only when no connection is ready. Connections already queued are
        // therefore handled before the thread ends, and the counts taken after stop rely on that.
        if (stopping_) return;
        continue;
      }
      const int conn = ::accept(listenFd_, nullptr, nullptr);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    // A client that connects but sends nothing holds the thread for two seconds per read at most;
    // otherwise the join in stop could wait forever.
    timeval tv{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    std::size_t headerEnd;
    // A request may arrive in several pieces, so reading goes on until the blank line that ends
    // the headers is there.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // A connection that closes or stays silent before its headers are complete is not recorded
      // and does not count as a request.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    std::size_t lineEnd = data.find("\r\n");
    req.requestLine = data.substr(0, lineEnd);
    // lineEnd always points at the \r\n that closes the line before. The last header's line end is
    // headerEnd itself, so the loop stops there, and it does not run at all for a request without
    // headers.
    while (lineEnd < headerEnd) {
      const std::size_t next = data.find("\r\n", lineEnd + 2);
      const std::string line = data.substr(lineEnd + 2, next - lineEnd - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The conversion to unsigned char is needed because tolower is undefined for negative
        // values other than EOF.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        req.headers[name] = line.substr(v);
      }
      lineEnd = next;
    }
    // Stays 0 when the header is missing, as for a GET without a body, so that nothing more is
    // read.
    std::size_t contentLength = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
      contentLength = std::stoul(it->second);
    // The reads above may have taken part of the body along with the headers; that part is kept
    // and only the rest is read.
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < contentLength) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::unique_lock lock(mu_);
      // Recorded before any answer is sent, so a client that has its reply can already be found in
      // the list.
      requests_.push_back(std::move(req));
      if (options_.hang) {
        // Waiting gives the mutex back, so requests() and stop() are not blocked meanwhile. The
        // condition also covers a stop that came before this point, in which case there is no
        // wait.
        released_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
    const std::string response =
        options_.statusLine +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(options_.body.size()) +
        "\r\nConnection: close\r\n" + options_.extraHeaders + "\r\n" + options_.body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // hung up into an error return; without it the SIGPIPE signal would end the whole test
      // program.
      const ssize_t n = ::send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards stopping_ and requests_, which the server thread and the test both use. It is mutable
  // so that the const reader can lock it.
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
};

// A null server leaves its address unset, which stands for a service that is not configured. The
// servers are only read for their address and must outlive the lookups.
IpLocServices servicesFor(const StubServer* primary, const StubServer* secondary,
                          std::chrono::milliseconds timeout = 5000ms) {
  IpLocServices s;
  if (primary) s.primaryUrl = primary->baseUrl();
  if (secondary) s.secondaryUrl = secondary->baseUrl();
  s.accessKey = "qernot-vask";
  s.timeout = timeout;
  return s;
}

using Name = std::optional<std::string>;

// Compares optionals, so a missing name and an empty name are different results.
void expectLocation(const ipLocation& got, const Name& country, const Name& city) {
  EXPECT_EQ(got.Country, country);
  EXPECT_EQ(got.City, city);
}

const std::string kPrimaryOk = R"({"status":"success","country":"中国","city":"上海"})";
const std::string kPrimaryFail = R"({"status":"fail","message":"private range"})";
const std::string kSecondaryOk = R"({"code":0,"data":{"country":"日本","city":"东京"}})";
// The names are filled in although the code reports a failure, so a reader that looked at the data
// without checking the code would be caught.
const std::string kSecondaryFail = R"({"code":1,"msg":"bad key","data":{"country":"中国","city":"上海"}})";

TEST(IpLocTest, EmptyAddressAsksNobodyAndCachesNothing) {
  StubServer primary(kPrimaryOk), secondary(kSecondaryOk);
  IpLocator locator(servicesFor(&primary, &secondary));
  expectLocation(locator.lookup(""), std::nullopt, std::nullopt);
  EXPECT_EQ(locator.cacheSize(), 0u);
  // Stopping first makes the zero final: a request still waiting in the queue would be recorded
  // during the stop.
  primary.stop();
  secondary.stop();
  EXPECT_EQ(primary.requestCount(), 0u);
  EXPECT_EQ(secondary.requestCount(), 0u);
}

// Each answer pair decides which services are asked and what is kept; the second lookup of the
// same address must come from the cache, also when nothing was found.
TEST(IpLocTest, AnswersDecideResultAndAreCached) {
  struct Case {
    const char* name;
    std::string primaryBody;
    std::string secondaryBody;
    Name country, city;
    bool secondaryAsked;
  };
  // One usable name from the first service settles the lookup, and the missing one is not filled
  // in from the second. A null name counts as absent, but a name of the wrong type, such as
  // country 86, spoils the whole answer. For the second service the code must be the number 0; the
  // text "0" is refused.
  const std::vector<Case> cases = {
      {"primary success", kPrimaryOk, kSecondaryOk, "中国", "上海", false},
      {"primary only country", R"({"status":"success","country":"中国"})", kSecondaryOk, "中国", std::nullopt,
       false},
      {"primary only city, country null", R"({"status":"success","country":null,"city":"上海"})",
       kSecondaryOk, std::nullopt, "上海", false},
      {"primary fail, secondary city null", kPrimaryFail,
       R"({"code":0,"data":{"country":"中国","city":null}})", "中国", std::nullopt, true},
      {"primary success without names", R"({"status":"success"})", kSecondaryOk, "日本", "东京", true},
      {"primary names beside fail ignored", R"({"status":"fail","country":"中国","city":"上海"})",
       kSecondaryOk, "日本", "东京", true},
      {"primary country of wrong type", R"({"status":"success","country":86,"city":"上海"})", kSecondaryOk,
       "日本", "东京", true},
      {"primary not json", "<html>busy</html>", kSecondaryOk, "日本", "东京", true},
      {"primary array", R"([{"status":"success","country":"中国"}])", kSecondaryOk, "日本", "东京", true},
      {"both fail", kPrimaryFail, kSecondaryFail, std::nullopt, std::nullopt, true},
      {"secondary code as text", kPrimaryFail, R"({"code":"0","data":{"country":"中国"}})", std::nullopt,
       std::nullopt, true},
      {"secondary without data", kPrimaryFail, R"({"code":0})", std::nullopt, std::nullopt, true},
      {"secondary data not object", kPrimaryFail, R"({"code":0,"data":"中国"})", std::nullopt, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers and a new locator for each case keep counts and cache entries from carrying
    // over.
    StubServer primary(c.primaryBody), secondary(c.secondaryBody);
    IpLocator locator(servicesFor(&primary, &secondary));
    expectLocation(locator.lookup("203.0.113.9"), c.country, c.city);
    // The same address again must give the same names without a request; the counts of one below
    // prove that the cache answered.
    expectLocation(locator.lookup("203.0.113.9"), c.country, c.city);
    EXPECT_EQ(locator.cacheSize(), 1u);
    primary.stop();
    secondary.stop();
    EXPECT_EQ(primary.requestCount(), 1u);
    EXPECT_EQ(secondary.requestCount(), c.secondaryAsked ? 1u : 0u);
  }
}

TEST(IpLocTest, RequestsCarryFixedPathsQueryAndForm) {
  StubServer primary(kPrimaryFail), secondary(kSecondaryOk);
  IpLocServices services = servicesFor(&primary, &secondary);
  // The key contains a space, "&", "=", "/" and a non-ASCII letter, so any missing escape would
  // break up or change the form body.
  services.accessKey = "k y&=/é";
  IpLocator locator(services);
  expectLocation(locator.lookup("2001:db8::1"), "日本", "东京");
  primary.stop();
  secondary.stop();

  const auto first = primary.requests();
  ASSERT_EQ(first.size(), 1u);
  // The colons of the IPv6 address stay as they are in the path, while the form body below has
  // them as %3A. The two places follow different escaping rules.
  EXPECT_EQ(first[0].requestLine, "GET /json/2001:db8::1?lang=zh-CN&fields=status,country,city HTTP/1.1");
  EXPECT_EQ(first[0].body, "");

  const auto second = secondary.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].requestLine, "POST /outGetIpInfo HTTP/1.1");
  EXPECT_EQ(second[0].headers.count("content-type"), 1u);
  EXPECT_EQ(second[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(second[0].body, "accessKey=k+y%26%3D%2F%C3%A9&ip=2001%3Adb8%3A%3A1");
}

TEST(IpLocTest, AddressIsSentAsOnePathSegment) {
  StubServer primary(kPrimaryOk);
  IpLocator locator(servicesFor(&primary, nullptr));
  // Unescaped, "/" would begin another path segment, "?" the query and "#" a fragment. "%" itself
  // becomes %25, so that the server does not read it as the start of an escape.
  locator.lookup("10.0.0.1/24 x?y#z%");
  primary.stop();
  const auto got = primary.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestLine,
            "GET /json/10.0.0.1%2F24%20x%3Fy%23z%25?lang=zh-CN&fields=status,country,city HTTP/1.1");
}

TEST(IpLocTest, PathSegmentEscape) {
  // Escapes are upper-case hexadecimal, one per byte. The string with the explicit length 3 starts
  // with a zero byte, which would end it at once without that length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.1", "192.168.1.1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"a/b c", "a%2Fb%20c"},
      {"AZaz09-._~!$&'()*+,;=:@", "AZaz09-._~!$&'()*+,;=:@"},
      {"?#%[]\"<>\\^`{|}", "%3F%23%25%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(iploc::pathSegmentEscape(in), want) << in;
}

TEST(IpLocTest, FormEscape) {
  // Unlike in a path, a space becomes "+", so a real "+" has to be written as %2B. A letter such
  // as é is escaped byte by byte in UTF-8, giving two escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"qernot-vask", "qernot-vask"},   {"a b", "a+b"},
      {"AZaz09-._~", "AZaz09-._~"},     {"1.2.3.4:80", "1.2.3.4%3A80"},
      {"&=+%*!", "%26%3D%2B%25%2A%21"}, {"é", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(iploc::formEscape(in), want) << in;
}

// A first service that never answers must not hold the lookup: after its time-out the second one
// decides, and an empty outcome is remembered like any other.
TEST(IpLocTest, SilentPrimaryTimesOutToSecondary) {
  struct Case {
    const char* name;
    bool secondaryHangs;
    Name country, city;
  };
  const std::vector<Case> cases = {
      {"secondary answers", false, "日本", "东京"},
      {"secondary silent too", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body would be a good answer, but hang mode never sends it, so the first service can fail
    // only by its time-out.
    StubServer primary(kPrimaryOk, true);
    StubServer secondary(kSecondaryOk, c.secondaryHangs);
    // A time-out of 300 ms in place of the usual five seconds keeps the test short.
    IpLocator locator(servicesFor(&primary, &secondary, 300ms));
    expectLocation(locator.lookup("198.51.100.7"), c.country, c.city);
    expectLocation(locator.lookup("198.51.100.7"), c.country, c.city);
    EXPECT_EQ(locator.cacheSize(), 1u);
    // In hang mode the server thread waits inside the request until stop releases it, so the joins
    // have to come before the counts.
    primary.stop();
    secondary.stop();
    EXPECT_EQ(primary.requestCount(), 1u);
    EXPECT_EQ(secondary.requestCount(), 1u);
  }
}

TEST(IpLocTest, UnreachableServicesGiveEmptyCachedResult) {
  // Bind and close a port so nothing listens there.
  std::string deadUrl;
  {
    // The server is destroyed at the end of this block, which closes its port; only the address
    // text outlives it.
    StubServer gone(kPrimaryOk);
    deadUrl = gone.baseUrl();
  }
  IpLocServices services;
  services.primaryUrl = deadUrl;
  services.secondaryUrl = deadUrl;
  IpLocator locator(services);
  expectLocation(locator.lookup("192.0.2.1"), std::nullopt, std::nullopt);
  // A refused connection is remembered like an answer, so the address is not asked again while its
  // entry stays in the cache.
  EXPECT_EQ(locator.cacheSize(), 1u);
}

TEST(IpLocTest, UnsetServiceIsNotAsked) {
  {
    SCOPED_TRACE("first unset");
    StubServer secondary(kSecondaryOk);
    IpLocator locator(servicesFor(nullptr, &secondary));
    expectLocation(locator.lookup("192.0.2.2"), "日本", "东京");
    secondary.stop();
    EXPECT_EQ(secondary.requestCount(), 1u);
  }
  {
    SCOPED_TRACE("second unset");
    StubServer primary(kPrimaryFail);
    IpLocator locator(servicesFor(&primary, nullptr));
    // With no second service to turn to, a failed first answer gives an empty result instead of an
    // error, and that is cached too.
    expectLocation(locator.lookup("192.0.2.3"), std::nullopt, std::nullopt);
    EXPECT_EQ(locator.cacheSize(), 1u);
    primary.stop();
    EXPECT_EQ(primary.requestCount(), 1u);
  }
}

TEST(IpLocTest, OversizedAnswerCountsAsFailure) {
  // The text is valid JSON and names a country, so its size is the only reason to pass it over.
  // The padding alone is kMaxBodyBytes long, and the other fields push the body past the limit.
  const std::string padded =
      R"({"status":"success","country":"中国","pad":")" + std::string(IpLocator::kMaxBodyBytes, 'a') + "\"}";
  StubServer primary(padded), secondary(kSecondaryOk);
  IpLocator locator(servicesFor(&primary, &secondary));
  expectLocation(locator.lookup("192.0.2.4"), "日本", "东京");
  secondary.stop();
  EXPECT_EQ(secondary.requestCount(), 1u);
}

TEST(IpLocTest, RedirectIsFollowed) {
  StubServer target(kPrimaryOk);
  StubServer::Options redirect;
  redirect.statusLine = "HTTP/1.1 302 Found";
  // The header line brings its own \r\n, because the server copies it unchanged.
  redirect.extraHeaders = "Location: " + target.baseUrl() + "/moved\r\n";
  StubServer primary(redirect);
  IpLocator locator(servicesFor(&primary, nullptr));
  expectLocation(locator.lookup("192.0.2.5"), "中国", "上海");
  target.stop();
  const auto got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  // The path is the one from the Location header, without the query of the first request.
  EXPECT_EQ(got[0].requestLine, "GET /moved HTTP/1.1");
}

// The cache is dropped whole once it holds more than the limit, and only then.
TEST(IpLocTest, CacheIsEmptiedOnlyAboveTheLimit) {
  struct Case {
    std::size_t prefilled;
    std::size_t after;
  };
  // The size is checked before the new entry is added. With kCacheLimit entries nothing is dropped
  // and the cache grows to kCacheLimit + 1; the next new address then finds it above the limit,
  // empties it and leaves 1.
  const std::vector<Case> cases = {
      {IpLocator::kCacheLimit + 1, 1},
      {IpLocator::kCacheLimit, IpLocator::kCacheLimit + 1},
      {IpLocator::kCacheLimit - 1, IpLocator::kCacheLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefilled);
    // No service is set, so the lookup stores an empty result without using the network.
    IpLocator locator(IpLocServices{});
    locator.fillCacheForTest(c.prefilled);
    ASSERT_EQ(locator.cacheSize(), c.prefilled);
    locator.lookup("192.0.2.77");
    EXPECT_EQ(locator.cacheSize(), c.after);
  }
}

// Changes one environment variable for the life of the object and then puts back the earlier
// state, so later tests see the environment they would have had. The environment belongs to the
// whole process, so no other thread should read or change it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used below
  // do.
  const char* name_;
  // Empty means that the variable did not exist, so it is removed again at the end and not set to
  // an empty text.
  std::optional<std::string> old_;
};

TEST(IpLocTest, ServicesFromEnvironment) {
  struct Case {
    const char* name;
    const char* primary;
    const char* secondary;
    const char* key;
    Name wantPrimary, wantSecondary;
    std::string wantKey;
  };
  // An empty variable and a missing one give the same result: no address for a service, and an
  // empty text for the key. The final slash is dropped because the request paths begin with one.
  const std::vector<Case> cases = {
      {"all set", "http://geo-a.example", "http://geo-b.example:8080", "qernot-vask", "http://geo-a.example",
       "http://geo-b.example:8080", "qernot-vask"},
      {"empty is unset", "", "", "", std::nullopt, std::nullopt, ""},
      {"missing is unset", nullptr, nullptr, nullptr, std::nullopt, std::nullopt, ""},
      {"trailing slash dropped", "http://geo-a.example/", nullptr, nullptr, "http://geo-a.example",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three objects live until the end of each round, so a case never sees values left by the
    // one before.
    ScopedEnv p("IPLOC_PRIMARY_URL", c.primary), s("IPLOC_SECONDARY_URL", c.secondary),
        k("IPLOC_ACCESS_KEY", c.key);
    const IpLocServices got = ipLocServicesFromEnv();
    EXPECT_EQ(got.primaryUrl, c.wantPrimary);
    EXPECT_EQ(got.secondaryUrl, c.wantSecondary);
    EXPECT_EQ(got.accessKey, c.wantKey);
    // The time-out is the same in all cases, so these three variables do not affect it.
    EXPECT_EQ(got.timeout, 5000ms);
  }
}

}  // namespace
}  // namespace vemo
