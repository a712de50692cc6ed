#pragma once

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
};

// HTTP/1.1 server: I/O threads read and write connections asynchronously (an idle keep-alive
// connection costs no thread); complete requests run on a bounded pool of worker threads, except the
// ones `answersWithoutIo` says can be answered at once, which run on the I/O thread.
class HttpServer {
 public:
  HttpServer(Handler handler, std::function<bool(const Request&)> answersWithoutIo,
             HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds all interfaces on the port; throws std::runtime_error with the reason on failure.
  void listen(const std::string& port);
  // Serves until the process ends.
  void run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo
