#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/http.hpp"

namespace vemo {

struct HttpServerOptions {
  int ioThreads = 2;
  int workerThreads = 32;
  // Larger bodies are refused (413) before they are read; the service sets it to fit its largest upload.
  size_t bodyLimit = 1024 * 1024;
  size_t headerLimit = 64 * 1024;
  // A request header must be complete this long after the connection opened or after the first byte of
  // a later request arrived; a body or an answer that makes no progress for this long closes the
  // connection too. Slow or stalled clients cannot hold descriptors for long.
  std::chrono::milliseconds headerTimeout{30000};
  // A keep-alive connection with no request after this long is closed.
  std::chrono::milliseconds idleTimeout{75000};
  // After SIGTERM or SIGINT, requests in flight get this long to be answered.
  std::chrono::milliseconds shutdownTimeout{25000};
};

// True for a text that names one IP address (IPv4, or IPv6 without brackets).
bool isIpAddress(const std::string& text);

// "address:port", an IPv6 address in brackets; ":port" for all interfaces.
std::string listenAddressText(const std::string& address, const std::string& port);

// HTTP/1.1 server: I/O threads read and write connections asynchronously (an idle keep-alive
// connection costs no thread); complete requests run on a bounded pool of worker threads, except the
// ones `answersWithoutIo` says can be answered at once, which run on the I/O thread. A worker writes an
// answer that fits the socket's send buffer itself; the rest of a larger one is written by the I/O
// thread.
class HttpServer {
 public:
  HttpServer(Handler handler, std::function<bool(const Request&)> answersWithoutIo,
             HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the port on `address` (empty: all interfaces); throws std::runtime_error with the reason.
  void listen(const std::string& address, const std::string& port);
  // Serves until SIGTERM or SIGINT; then stops accepting, closes idle connections, lets the requests in
  // flight be answered (at most the shutdown time-out) and returns how many were left unanswered. One
  // log line tells of the stop. While any are unanswered, worker threads may still be busy with them.
  size_t run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo
