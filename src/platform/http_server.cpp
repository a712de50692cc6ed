#include "platform/http_server.hpp"

#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/log.hpp"

namespace vemo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One io_context per I/O thread: a connection lives on one thread, so its handlers need no strand and
// the contexts share no lock.
struct HttpServer::Impl {
  class Session;

  Handler handler;
  std::function<bool(const Request&)> answersWithoutIo;
  HttpServerOptions options;
  // Declared before the contexts: sessions still queued in a context unregister while it is destroyed.
  std::mutex sessionsMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<bool> draining{false};
  // Connections between the first byte of a request and the end of its answer.
  std::atomic<size_t> inFlight{0};
  size_t unanswered = 0;
  std::atomic<bool> finished{false};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  size_t nextContext = 0;
  asio::thread_pool workers;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::optional<asio::steady_timer> shutdownTimer;

  Impl(Handler h, std::function<bool(const Request&)> quick, HttpServerOptions o)
      : handler(std::move(h)),
        answersWithoutIo(std::move(quick)),
        options(o),
        workers(static_cast<size_t>(o.workerThreads)) {
    int n = std::max(1, o.ioThreads);
    for (int i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
  }

  asio::io_context& mainContext() { return *contexts.front(); }

  asio::io_context& pickContext() {
    auto& ctx = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    return ctx;
  }

  void accept(tcp::acceptor& acceptor);
  void add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  void beginShutdown(int signo);
  void finish();
};

namespace {

std::string formatRemote(const tcp::endpoint& ep, std::string& ipOut) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  ipOut = addr.to_string();
  std::string port = std::to_string(ep.port());
  return addr.is_v6() ? "[" + ipOut + "]:" + port : ipOut + ":" + port;
}

// Turns the parsed message into the request the handlers see; false when the target is malformed.
bool buildRequest(http::request<http::string_body>& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
    // Absolute form: keep only the path.
    size_t start = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = start == std::string_view::npos ? std::string_view("/") : rawPath.substr(start);
  }
  auto path = percentDecode(rawPath, false);
  if (!path) return false;
  req.path = std::move(*path);
  req.headers.reserve(16);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  return true;
}

bool hasLineBreak(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace

// A connection's state belongs to its I/O thread, except while a worker runs the handler of its request.
// Then the I/O thread already waits for the next request's first bytes, and the worker writes a complete
// answer straight to the socket when it fits the send buffer, so that neither thread wakes the other;
// `phase_` tells which thread holds the connection. Anything else (an answer that does not fit, a
// connection to close, bytes that arrived before the answer was out) goes back to the I/O thread. The
// I/O thread never closes the socket while a worker may still write to it.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server), io_(stream_.get_executor()), idleTimer_(io_) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = formatRemote(ep, peerIp_);
  }

  ~Session() {
    if (busy_) --server_.inFlight;
    server_.remove(this);
  }

  void start() {
    server_.add(shared_from_this());
    // Writes are tried at once and fall back to waiting only when the send buffer is full.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    // A new connection has the header time-out from its first moment, whether it sends or not.
    headerBy_ = Clock::now() + server_.options.headerTimeout;
    asio::dispatch(io_, [self = shared_from_this()] { self->awaitFirstBytes(self->headerBy_); });
  }

  // Shutdown: a connection waiting for a request is closed now; one with a request in flight is closed
  // once that is answered.
  void drain() {
    asio::post(io_, [self = shared_from_this()] { self->drainNow(); });
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kFirstRead = 4096;

  // Who holds the connection: the I/O thread (idle), a worker (handling), the I/O thread again after the
  // worker wrote the whole answer (answered), or still the worker while the next bytes wait for it.
  enum Phase : int { kIdle, kHandling, kAnswered, kReadWhileHandling };

  void setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      ++server_.inFlight;
    } else {
      --server_.inFlight;
    }
  }

  bool workerHolds() const {
    int p = phase_.load();
    return p == kHandling || p == kReadWhileHandling;
  }

  // Back on the I/O thread once the worker is done with the connection.
  void takeBack() {
    if (phase_.exchange(kIdle) == kReadWhileHandling) parked_ = true;
  }

  void drainNow() {
    if (workerHolds() || busy_ || closing_) return;
    phase_.store(kIdle);
    if (firstReadPending_) {
      beast::error_code ec;
      stream_.socket().cancel(ec);
    } else {
      abort();
    }
  }

  // Waits for the first bytes of a request, at most until `deadline` unless a worker holds the request
  // before it (then the idle time counts from its answer).
  void awaitFirstBytes(Clock::time_point deadline) {
    if (server_.draining && !workerHolds()) return abort();
    idleBy_ = deadline;
    armIdleTimer(deadline);
    if (firstReadPending_) return;
    firstReadPending_ = true;
    waitReadable();
  }

  // Waits for the socket to become readable before reading: a read tried at once would almost always
  // find nothing, as the client is still waiting for its answer, and cost a system call per request.
  void waitReadable() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      size_t n = 0;
      if (!ec) {
        n = self->stream_.socket().read_some(self->buffer_.prepare(kFirstRead), ec);
        if (ec == asio::error::would_block) return self->waitReadable();
      }
      self->onFirstBytes(ec, n);
    });
  }

  void onFirstBytes(beast::error_code ec, size_t n) {
    firstReadPending_ = false;
    if (!ec) buffer_.commit(n);
    int p = kHandling;
    // The client spoke (or left) before its answer was out: the worker hands the connection back.
    if (phase_.compare_exchange_strong(p, kReadWhileHandling)) {
      parkedError_ = ec;
      return;
    }
    if (p == kAnswered) phase_.store(kIdle);
    if (answering_) {
      parked_ = true;
      parkedError_ = ec;
      return;
    }
    afterFirstBytes(ec);
  }

  void afterFirstBytes(beast::error_code ec) {
    // A request that arrived as the shutdown cancelled the wait is answered.
    if (ec == asio::error::operation_aborted && server_.draining && !closing_ && bytesWaiting()) ec = {};
    if (ec || closing_) return abort();
    if (Clock::now() < headerBy_) {
      stream_.expires_at(headerBy_);
    } else {
      stream_.expires_after(server_.options.headerTimeout);
    }
    readHeader();
  }

  bool bytesWaiting() {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

  // One timer per connection bounds the waits for a first byte; it is moved only to an earlier time, and
  // when it fires while the wait was extended it is set again.
  void armIdleTimer(Clock::time_point deadline) {
    if (timerArmed_ && deadline >= timerAt_) return;
    timerArmed_ = true;
    timerAt_ = deadline;
    idleTimer_.expires_at(deadline);
    idleTimer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](beast::error_code ec) {
      if (generation == self->timerGeneration_) self->onIdleTimer(ec);
    });
  }

  void onIdleTimer(beast::error_code ec) {
    timerArmed_ = false;
    if (ec || closing_ || !firstReadPending_) return;
    auto now = Clock::now();
    Clock::time_point deadline = idleBy_;
    int p = phase_.load();
    if (p == kHandling) {
      // However long the handler takes, the client is not to blame for it.
      deadline = now + server_.options.idleTimeout;
    } else if (p == kAnswered) {
      deadline = Clock::time_point(Clock::duration(answeredAt_.load())) + server_.options.idleTimeout;
    }
    if (now < deadline) return armIdleTimer(deadline);
    phase_.store(kIdle);
    abort();
  }

  // After an answer written on the I/O thread: bytes that came meanwhile start the next request, else the
  // connection idles, at most the idle time-out.
  void awaitRequest() {
    setBusy(false);
    if (server_.draining) return close();
    if (parked_) {
      parked_ = false;
      return afterFirstBytes(parkedError_);
    }
    if (buffer_.size() > 0) {
      stream_.expires_after(server_.options.headerTimeout);
      return readHeader();
    }
    awaitFirstBytes(Clock::now() + server_.options.idleTimeout);
  }

  void readHeader() {
    setBusy(true);
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    parser_->header_limit(static_cast<uint32_t>(server_.options.headerLimit));
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  // Clients that announce a body with "Expect: 100-continue" wait for the interim answer; a body over
  // the limit is refused here, before any of it is read.
  void onHeader(beast::error_code ec, size_t) {
    if (ec) return onReadError(ec);
    auto length = parser_->content_length();
    if (length && *length > server_.options.bodyLimit) return onReadError(http::error::body_limit);
    if (parser_->is_done()) return dispatchRequest();
    if (!equalsIgnoreCase(parser_->get()[http::field::expect], "100-continue")) return readBody();
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    stream_.expires_after(server_.options.headerTimeout);
    http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, size_t) {
      if (ec) return self->abort();
      self->readBody();
    });
  }

  // The body may take as long as it keeps coming; a pause of the header time-out ends the connection.
  void readBody() {
    stream_.expires_after(server_.options.headerTimeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->onReadError(ec);
                            if (!self->parser_->is_done()) return self->readBody();
                            self->dispatchRequest();
                          });
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec == http::error::body_limit)
      return refuse(http::status::payload_too_large, "413 Request Entity Too Large");
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category())
      return refuse(http::status::bad_request, "400 Bad Request");
    // Time-out, reset or shutdown: nobody to answer.
    abort();
  }

  void dispatchRequest() {
    keepAlive_ = parser_->get().keep_alive();
    isHead_ = parser_->get().method() == http::verb::head;
    auto req = std::make_shared<Request>();
    if (!buildRequest(parser_->get(), *req)) return refuse(http::status::bad_request, "400 Bad Request");
    req->remoteAddr = remoteAddr_;
    req->peerIp = peerIp_;
    parser_.reset();
    // Only the first request is timed from the connection's opening.
    headerBy_ = Clock::time_point::min();

    bool quick = false;
    try {
      quick = server_.answersWithoutIo(*req);
    } catch (...) {
    }
    if (quick) {
      auto res = std::make_shared<Response>();
      if (!handle(*req, *res)) return close();
      return write(*res);
    }
    stream_.expires_never();
    // Bytes already buffered belong to a pipelined request, which waits for this answer on this thread.
    const bool direct = keepAlive_ && buffer_.size() == 0 && !server_.draining;
    phase_.store(kHandling);
    asio::post(server_.workers,
               [self = shared_from_this(), req, direct, fd = stream_.socket().native_handle()] {
                 self->runHandler(*req, direct, fd);
               });
    if (direct) awaitFirstBytes(Clock::now() + server_.options.idleTimeout);
  }

  // On a worker thread.
  void runHandler(Request& req, bool direct, int fd) {
    auto res = std::make_shared<Response>();
    bool ok = handle(req, *res);
    if (ok && direct && !server_.draining) {
      auto out = std::make_shared<std::string>(serialise(*res));
      ssize_t sent = ::send(fd, out->data(), out->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      bool failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      if (sent == static_cast<ssize_t>(out->size())) return answered();
      size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
      asio::post(io_, [self = shared_from_this(), out, done, failed] {
        self->takeBack();
        if (failed) return self->abort();
        self->answering_ = true;
        self->writeFrom(out, done);
      });
      return;
    }
    asio::post(io_, [self = shared_from_this(), res, ok] {
      self->takeBack();
      if (!ok) return self->close();
      self->write(*res);
    });
  }

  // On a worker thread, after it wrote the whole answer: the I/O thread's wait for the next request goes
  // on by itself, unless the next bytes are already there or a shutdown began.
  void answered() {
    answeredAt_.store(Clock::now().time_since_epoch().count());
    setBusy(false);
    int p = kHandling;
    if (!phase_.compare_exchange_strong(p, kAnswered)) {
      asio::post(io_, [self = shared_from_this()] {
        self->takeBack();
        self->parked_ = false;
        self->afterFirstBytes(self->parkedError_);
      });
      return;
    }
    // The shutdown sets `draining` before it asks each connection to drain: one of the two sees the other.
    if (server_.draining) drain();
  }

  // Runs the handler chain; false when something escaped it, which drops the connection.
  bool handle(Request& req, Response& res) {
    try {
      server_.handler(req, res);
      return true;
    } catch (...) {
      return false;
    }
  }

  std::string serialise(const Response& res) const {
    std::string out;
    out.reserve(256 + res.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += std::string_view(http::obsolete_reason(static_cast<http::status>(res.status)));
    out += "\r\n";
    for (const auto& [k, v] : res.headers) {
      // Header values come from handlers; a line break would split the answer, so it is dropped.
      if (hasLineBreak(k) || hasLineBreak(v)) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!keepAlive_) out += "Connection: close\r\n";
    bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
    if (bodyAllowed) {
      out += "Content-Length: ";
      out += std::to_string(res.body.size());
      out += "\r\n";
    }
    out += "\r\n";
    if (bodyAllowed && !isHead_) out += res.body;
    return out;
  }

  // Writes the answer from the I/O thread; during a shutdown it is the connection's last.
  void write(const Response& res) {
    if (server_.draining) keepAlive_ = false;
    answering_ = true;
    writeFrom(std::make_shared<std::string>(serialise(res)), 0);
  }

  // Most answers fit the socket's send buffer and go out at once; the rest is written as the client
  // reads, and a client that stops reading for the header time-out loses the connection.
  void writeFrom(std::shared_ptr<std::string> out, size_t done) {
    beast::error_code ec;
    done += stream_.socket().write_some(asio::buffer(out->data() + done, out->size() - done), ec);
    if (ec && ec != asio::error::would_block) return abort();
    if (done == out->size()) return afterWrite();
    stream_.expires_after(server_.options.headerTimeout);
    auto rest = asio::buffer(out->data() + done, out->size() - done);
    stream_.async_write_some(rest, [self = shared_from_this(), out, done](beast::error_code ec, size_t n) {
      if (ec) return self->abort();
      self->writeFrom(out, done + n);
    });
  }

  void afterWrite() {
    answering_ = false;
    if (!keepAlive_ || server_.draining) return close();
    awaitRequest();
  }

  void refuse(http::status status, std::string_view text) {
    keepAlive_ = false;
    isHead_ = false;
    Response res;
    res.status = static_cast<int>(status);
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("Connection", "close");
    res.body = std::string(text);
    write(res);
  }

  // After an answer: the client reads everything sent, then sees the end of the stream.
  void close() {
    setBusy(false);
    closing_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stopWaiting();
  }

  // Ends the connection at once; a pending read or write completes with an error and does nothing.
  void abort() {
    setBusy(false);
    closing_ = true;
    stopWaiting();
    stream_.close();
  }

  // Lets go of the connection's own waits, which would otherwise keep it alive.
  void stopWaiting() {
    ++timerGeneration_;
    timerArmed_ = false;
    idleTimer_.cancel();
    beast::error_code ec;
    if (firstReadPending_) stream_.socket().cancel(ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  // The connection's I/O thread; fixed, so a worker may post to it.
  const asio::any_io_executor io_;
  asio::steady_timer idleTimer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remoteAddr_;
  std::string peerIp_;
  // Set by the I/O thread before a request goes to a worker, read by the worker.
  bool keepAlive_ = true;
  bool isHead_ = false;
  // Changed by whichever thread holds the connection (see `phase_`).
  bool busy_ = false;
  std::atomic<int> phase_{kIdle};
  std::atomic<Clock::rep> answeredAt_{0};
  // The I/O thread's own.
  Clock::time_point headerBy_;
  Clock::time_point idleBy_;
  Clock::time_point timerAt_;
  uint64_t timerGeneration_ = 0;
  bool timerArmed_ = false;
  bool firstReadPending_ = false;
  bool answering_ = false;
  bool parked_ = false;
  bool closing_ = false;
  beast::error_code parkedError_;
};

void HttpServer::Impl::add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessionsMu);
  sessions.emplace(session.get(), session);
}

void HttpServer::Impl::remove(Session* session) {
  bool last = false;
  {
    std::lock_guard lock(sessionsMu);
    sessions.erase(session);
    last = sessions.empty();
  }
  // Once finished, the contexts may be going away with the sessions still queued in them.
  if (last && draining && !finished) asio::post(mainContext(), [this] { finish(); });
}

void HttpServer::Impl::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(pickContext(), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || draining) return;
    if (ec && ec != asio::error::connection_aborted) {
      // Out of descriptors or memory: retrying at once would spin; connections wait in the backlog.
      auto pause = std::make_shared<asio::steady_timer>(mainContext(), std::chrono::milliseconds(100));
      pause->async_wait([this, &acceptor, pause](beast::error_code) {
        if (acceptor.is_open() && !draining) accept(acceptor);
      });
      return;
    }
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept(acceptor);
  });
}

void HttpServer::Impl::beginShutdown(int signo) {
  draining = true;
  for (auto& acceptor : acceptors) {
    beast::error_code ec;
    acceptor->close(ec);
  }
  std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
  logLine("received " + name + ": no longer accepting; answering " + std::to_string(inFlight.load()) +
          " requests in flight (at most " + std::to_string(options.shutdownTimeout.count()) +
          " ms) and closing idle connections");
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessionsMu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->drain();
  live.clear();
  shutdownTimer.emplace(mainContext(), options.shutdownTimeout);
  shutdownTimer->async_wait([this](beast::error_code ec) {
    if (!ec) finish();
  });
  std::lock_guard lock(sessionsMu);
  if (sessions.empty()) asio::post(mainContext(), [this] { finish(); });
}

// Runs on the main context, once: everything answered, or the shutdown time-out passed.
void HttpServer::Impl::finish() {
  if (finished) return;
  finished = true;
  unanswered = inFlight.load();
  if (shutdownTimer) shutdownTimer->cancel();
  for (auto& ctx : contexts) ctx->stop();
}

HttpServer::HttpServer(Handler handler, std::function<bool(const Request&)> answersWithoutIo,
                       HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(answersWithoutIo), options)) {}

HttpServer::~HttpServer() = default;

bool isIpAddress(const std::string& text) {
  beast::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

std::string listenAddressText(const std::string& address, const std::string& port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + port;
}

void HttpServer::listen(const std::string& address, const std::string& port) {
  std::string where = listenAddressText(address, port);
  unsigned short number = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || ptr != port.data() + port.size()) {
    throw std::runtime_error("listen tcp: lookup port " + port + ": invalid port");
  }
  beast::error_code err;
  tcp::endpoint ep;
  if (address.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), number);
  } else {
    ep = tcp::endpoint(asio::ip::make_address(address, err), number);
    if (err) throw std::runtime_error("listen tcp " + where + ": not an IP address");
  }
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->mainContext());
  acceptor->open(ep.protocol(), err);
  if (!err && address.empty()) acceptor->set_option(asio::ip::v6_only(false), err);
  if (err && address.empty()) {
    // No IPv6 on this host: all IPv4 interfaces.
    acceptor = std::make_unique<tcp::acceptor>(impl_->mainContext());
    ep = tcp::endpoint(asio::ip::address_v4::any(), number);
    acceptor->open(ep.protocol(), err);
  }
  if (!err) acceptor->set_option(asio::socket_base::reuse_address(true), err);
  if (!err) acceptor->bind(ep, err);
  if (!err) acceptor->listen(asio::socket_base::max_listen_connections, err);
  if (err) throw std::runtime_error("listen tcp " + where + ": " + err.message());
  impl_->acceptors.push_back(std::move(acceptor));
  impl_->accept(*impl_->acceptors.back());
}

size_t HttpServer::run() {
  asio::signal_set signals(impl_->mainContext(), SIGINT, SIGTERM);
  // Later signals during the shutdown stay caught and change nothing.
  signals.async_wait([this](beast::error_code ec, int signo) {
    if (!ec) impl_->beginShutdown(signo);
  });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([ctx = impl_->contexts[i].get()] { ctx->run(); });
  }
  impl_->mainContext().run();
  for (auto& t : threads) t.join();
  return impl_->unanswered;
}

}  // namespace vemo
