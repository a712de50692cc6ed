#include "platform/http_server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

}  // namespace

class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {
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
    stream_.expires_after(server_.options.headerTimeout);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitFirstBytes(false); });
  }

  // Shutdown: a connection waiting for a request is closed now; one with a request in flight is closed
  // once that is answered.
  void drain() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.cancel();
    });
  }

 private:
  static constexpr size_t kFirstRead = 4096;

  void setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      ++server_.inFlight;
    } else {
      --server_.inFlight;
    }
  }

  // After an answer on a keep-alive connection: the next request may already be buffered; otherwise
  // the connection idles, at most the idle time-out.
  void awaitRequest() {
    setBusy(false);
    if (server_.draining) return close();
    if (buffer_.size() > 0) {
      stream_.expires_after(server_.options.headerTimeout);
      return readHeader();
    }
    stream_.expires_after(server_.options.idleTimeout);
    awaitFirstBytes(true);
  }

  // Waits with no request in progress; the first bytes start one, and after an idle wait they start the
  // header time-out.
  void awaitFirstBytes(bool afterIdle) {
    if (server_.draining) return abort();
    stream_.async_read_some(
        buffer_.prepare(kFirstRead), [self = shared_from_this(), afterIdle](beast::error_code ec, size_t n) {
          // A request that arrived as the shutdown cancelled the wait is answered.
          if (ec == asio::error::operation_aborted && self->server_.draining && self->bytesWaiting()) ec = {};
          if (ec) return self->abort();
          self->buffer_.commit(n);
          if (afterIdle) self->stream_.expires_after(self->server_.options.headerTimeout);
          self->readHeader();
        });
  }

  bool bytesWaiting() {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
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

    bool quick = false;
    try {
      quick = server_.answersWithoutIo(*req);
    } catch (...) {
    }
    if (quick) {
      auto res = std::make_shared<Response>();
      if (!handle(*req, *res)) return close();
      return write(std::move(res));
    }
    // However long the handler takes, the client is not to blame for it.
    stream_.expires_never();
    asio::post(server_.workers, [self = shared_from_this(), req]() {
      auto res = std::make_shared<Response>();
      bool ok = self->handle(*req, *res);
      asio::post(self->stream_.get_executor(), [self, res, ok]() {
        if (!ok) return self->close();
        self->write(res);
      });
    });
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

  // Serialises the answer into one buffer and writes it; during a shutdown it is the connection's last.
  void write(std::shared_ptr<Response> res) {
    if (server_.draining) keepAlive_ = false;
    auto out = std::make_shared<std::string>();
    out->reserve(256 + res->body.size());
    *out += "HTTP/1.1 ";
    *out += std::to_string(res->status);
    *out += ' ';
    *out += std::string_view(http::obsolete_reason(static_cast<http::status>(res->status)));
    *out += "\r\n";
    for (const auto& [k, v] : res->headers) {
      // Header values come from handlers; a line break would split the answer, so it is dropped.
      if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
        continue;
      *out += k;
      *out += ": ";
      *out += v;
      *out += "\r\n";
    }
    if (!keepAlive_) *out += "Connection: close\r\n";
    bool bodyAllowed = res->status >= 200 && res->status != 204 && res->status != 304;
    if (bodyAllowed) {
      *out += "Content-Length: ";
      *out += std::to_string(res->body.size());
      *out += "\r\n";
    }
    *out += "\r\n";
    if (bodyAllowed && !isHead_) *out += res->body;
    writeFrom(std::move(out), 0);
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
    if (!keepAlive_ || server_.draining) return close();
    awaitRequest();
  }

  void refuse(http::status status, std::string_view text) {
    keepAlive_ = false;
    isHead_ = false;
    auto res = std::make_shared<Response>();
    res->status = static_cast<int>(status);
    res->setHeader("Content-Type", "text/plain; charset=utf-8");
    res->setHeader("Connection", "close");
    res->body = std::string(text);
    write(std::move(res));
  }

  // After an answer: the client reads everything sent, then sees the end of the stream.
  void close() {
    setBusy(false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Ends the connection at once; a pending read or write completes with an error and does nothing.
  void abort() {
    setBusy(false);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remoteAddr_;
  std::string peerIp_;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool busy_ = false;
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
