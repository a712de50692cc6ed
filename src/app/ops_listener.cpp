/*
 * Answers health checks and metric scrapes with a small HTTP exchange written directly on sockets.
 * The constructor binds the port and then starts a thread, on which run accepts one client at a
 * time and serve reads its request and answers it. A slow client or check therefore delays the
 * next client, which is why both carry time limits. The destructor sets stopping_ and joins the
 * thread.
 */
#include "app/ops_listener.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "frame/db.hpp"
#include "frame/redis.hpp"
#include "platform/http.hpp"

namespace vemo {

namespace {

constexpr std::chrono::milliseconds kCheckLimit{1000};
// A client of this port is a health checker or a scraper on the host: a request is one short header,
// and a client that sends or reads nothing for this long is dropped.
constexpr int kClientSeconds = 2;
// Tested before each read of up to 1024 bytes, so a request can reach 8191 + 1024 = 9215 bytes
// before reading stops.
constexpr size_t kMaxRequestBytes = 8192;
constexpr int kAcceptWaitMs = 500;
constexpr std::string_view kStatement = "SELECT 1";

std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Repeats send because one call may take only part of the data. An error or a time-out ends it
// silently and the rest of the answer is dropped.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

HealthReport checkHealth() {
  HealthReport report;
  std::string failures;
  try {
    // The budget lives only in this block and covers the query; the Redis check below gets its
    // limit as an argument.
    DbTimeBudget budget(kCheckLimit);
    db().query(kStatement);
  } catch (const DbError& e) {
    failures += std::string("database failed: ") + e.what() + "\n";
  }
  // Runs even when the database check failed, so one report can name both.
  RedisReply pong = redisGet().exec({"PING"}, kCheckLimit);
  if (pong.error) {
    failures += "redis failed: " + *pong.error + "\n";
  } else if (!pong.value.isText() || pong.value.text() != "PONG") {
    failures += "redis failed: unexpected answer to PING\n";
  }
  report.healthy = failures.empty();
  report.text = report.healthy ? "ok" : failures;
  return report;
}

OpsListener::OpsListener(const std::string& address, const std::string& port,
                         std::function<std::string()> metrics)
    : metrics_(std::move(metrics)) {
  auto number = parseInt64(port);
  // Port 0 is refused because bind would then choose a free port by itself.
  if (!number || *number < 1 || *number > 65535)
    throw std::runtime_error("OPS_PORT \"" + port + "\" is not a port number");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: a host name is refused instead of being looked up.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &res); rc != 0)
    throw std::runtime_error("OPS_ADDRESS \"" + address + "\": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  listener_ = UniqueFd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  if (!listener_) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener_.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(listener_.get(), 16) != 0)
    throw std::runtime_error("operations port " + address + ":" + port + ": " + std::strerror(errno));
  // Started last, because run needs the listening socket and a throw above must not leave a
  // running thread behind.
  thread_ = std::thread([this] { run(); });
}

OpsListener::~OpsListener() {
  // The thread sees the flag once its current poll ends, after about 500 ms at most, or once it
  // has finished the client it is serving.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void OpsListener::run() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, kAcceptWaitMs);
    if (ready <= 0) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    // The limit holds for each recv or send, not for the exchange as a whole.
    timeval limit{kClientSeconds, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(client.get());
  }
}

void OpsListener::serve(int fd) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The client closed, failed or timed out before its header was complete, so it gets no answer.
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string_view line(request);
  // Only the request line is interpreted. For "GET /metrics?x=1 HTTP/1.1" sp1 is 3 and sp2 is 16,
  // which gives the target "/metrics?x=1", cut to "/metrics" below.
  line = line.substr(0, line.find("\r\n"));
  size_t sp1 = line.find(' ');
  // A missing first space carries npos into sp2, so the one test below covers both spaces.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    return sendAll(fd, answer(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n"));
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  // The path is tested before the method: a POST to an unknown path gets 404, a POST to /metrics
  // gets 405.
  if (target != "/healthz" && target != "/metrics") {
    return sendAll(fd, answer(404, "Not Found", "text/plain; charset=utf-8", "not found\n"));
  }
  if (method != "GET") {
    return sendAll(fd, answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "GET only\n"));
  }
  if (target == "/healthz") {
    HealthReport report = checkHealth();
    return sendAll(fd, answer(report.healthy ? 200 : 503, report.healthy ? "OK" : "Service Unavailable",
                              "text/plain; charset=utf-8", report.text));
  }
  sendAll(fd, answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics_()));
}

}  // namespace vemo
