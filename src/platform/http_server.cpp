#include "platform/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vemo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One io_context per I/O thread: a connection lives on one thread, so its handlers need no strand and
// the contexts share no lock.
struct HttpServer::Impl {
  Handler handler;
  std::function<bool(const Request&)> answersWithoutIo;
  HttpServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  size_t nextContext = 0;
  asio::thread_pool workers;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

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

  asio::io_context& pickContext() {
    auto& ctx = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    return ctx;
  }

  void accept(tcp::acceptor& acceptor);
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = formatRemote(ep, peerIp_);
  }

  void start() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    parser_->header_limit(static_cast<uint32_t>(server_.options.headerLimit));
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  // Clients that announce a body with "Expect: 100-continue" wait for the interim answer; a body over
  // the limit is refused here, before any of it is read.
  void onHeader(beast::error_code ec, size_t) {
    if (ec) return onRead(ec, 0);
    auto length = parser_->content_length();
    if (length && *length > server_.options.bodyLimit) return onRead(http::error::body_limit, 0);
    if (parser_->is_done()) return onRead(ec, 0);
    if (!equalsIgnoreCase(parser_->get()[http::field::expect], "100-continue")) {
      return http::async_read(stream_, buffer_, *parser_,
                              beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, size_t) {
      if (ec) return self->close();
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       beast::bind_front_handler(&Session::onRead, self));
    });
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) return close();
    if (ec == http::error::body_limit)
      return refuse(http::status::payload_too_large, "413 Request Entity Too Large");
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        return refuse(http::status::bad_request, "400 Bad Request");
      return close();
    }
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

  // Serialises the answer into one buffer and writes it with a single call.
  void write(std::shared_ptr<Response> res) {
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
    asio::async_write(stream_.socket(), asio::buffer(*out),
                      [self = shared_from_this(), out](beast::error_code ec, size_t) {
                        if (ec || !self->keepAlive_) return self->close();
                        self->read();
                      });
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

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remoteAddr_;
  std::string peerIp_;
  bool keepAlive_ = true;
  bool isHead_ = false;
};

}  // namespace

void HttpServer::Impl::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(pickContext(), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept(acceptor);
  });
}

HttpServer::HttpServer(Handler handler, std::function<bool(const Request&)> answersWithoutIo,
                       HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(answersWithoutIo), options)) {}

HttpServer::~HttpServer() = default;

void HttpServer::listen(const std::string& port) {
  unsigned short number = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || ptr != port.data() + port.size()) {
    throw std::runtime_error("listen tcp: lookup port " + port + ": invalid port");
  }
  auto acceptor = std::make_unique<tcp::acceptor>(*impl_->contexts.front());
  beast::error_code err;
  tcp::endpoint ep(asio::ip::address_v6::any(), number);
  acceptor->open(ep.protocol(), err);
  if (!err) acceptor->set_option(asio::ip::v6_only(false), err);
  if (err) {
    // No IPv6 on this host: all IPv4 interfaces.
    acceptor = std::make_unique<tcp::acceptor>(*impl_->contexts.front());
    ep = tcp::endpoint(asio::ip::address_v4::any(), number);
    acceptor->open(ep.protocol(), err);
  }
  if (!err) acceptor->set_option(asio::socket_base::reuse_address(true), err);
  if (!err) acceptor->bind(ep, err);
  if (!err) acceptor->listen(asio::socket_base::max_listen_connections, err);
  if (err) throw std::runtime_error("listen tcp :" + port + ": " + err.message());
  impl_->acceptors.push_back(std::move(acceptor));
  impl_->accept(*impl_->acceptors.back());
}

void HttpServer::run() {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([ctx = impl_->contexts[i].get()] { ctx->run(); });
  }
  impl_->contexts.front()->run();
  for (auto& t : threads) t.join();
}

}  // namespace vemo
