// The I/O of a session check without the service around it: each thread sends the session's Redis GET
// and runs the administrator read by key, both blocking, the way a worker does, and the process's own
// CPU time is divided by the pairs done. That is the part of a session check's cost that only fewer
// round trips or not blocking on them could lower.
//
//   vemo-roundtrips THREADS SECONDS TOKEN
//
// Reads REDIS_HOST, REDIS_PORT, REDIS_DB, DB_HOST, DB_PORT, DB_USERNAME, DB_PASSWORD and DB_NAME as the
// service does (scripts/services env prints them).
#include <arpa/inet.h>
#include <mysql.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kSessionKeyPrefix = "global:login:token:";
constexpr std::string_view kSelectAdmin = "SELECT * FROM ADMIN_USER WHERE ID = ? AND DELETED = 0";

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void dialRedis(Fd& sock) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string host = env("REDIS_HOST", "127.0.0.1"), port = env("REDIS_PORT", "6379");
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("redis: cannot resolve " + host);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  sock.fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  if (sock.fd < 0 || ::connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0)
    throw std::runtime_error("redis: cannot connect to " + host + ":" + port);
  int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The service's database, selected once per connection as the service does.
  std::string db = env("REDIS_DB", "5");
  std::string select = "*2\r\n$6\r\nSELECT\r\n$" + std::to_string(db.size()) + "\r\n" + db + "\r\n";
  char reply[64];
  if (::send(sock.fd, select.data(), select.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(select.size()) ||
      ::recv(sock.fd, reply, sizeof reply, 0) <= 0 || reply[0] != '+')
    throw std::runtime_error("redis: SELECT " + db + " refused");
}

// One bulk-string reply, read whole when it fits one receive (a session record does).
std::string redisGet(int fd, const std::string& command) {
  if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size()))
    throw std::runtime_error("redis: send failed");
  char reply[4096];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  if (n <= 0 || reply[0] != '$' || reply[1] == '-') throw std::runtime_error("redis: no session record");
  return std::string(reply, static_cast<size_t>(n));
}

// The administrator ID from the session record, as the service reads it.
std::string sessionAdminId(const std::string& command) {
  Fd redis;
  dialRedis(redis);
  std::string reply = redisGet(redis.fd, command);
  auto body = reply.find("\r\n");
  auto record = nlohmann::json::parse(reply.substr(body + 2, reply.rfind("\r\n") - body - 2));
  const auto& id = record.at("id");
  return id.is_string() ? id.get<std::string>() : id.dump();
}

class AdminRead {
 public:
  explicit AdminRead(const std::string& id) : id_(id) {
    mysql_ = mysql_init(nullptr);
    unsigned seconds = 12;
    mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    if (!mysql_real_connect(mysql_, env("DB_HOST", "127.0.0.1").c_str(), env("DB_USERNAME").c_str(),
                            env("DB_PASSWORD").c_str(), env("DB_NAME").c_str(),
                            static_cast<unsigned>(std::atoi(env("DB_PORT", "3306").c_str())), nullptr, 0))
      throw std::runtime_error(std::string("mariadb: ") + mysql_error(mysql_));
    stmt_ = mysql_stmt_init(mysql_);
    if (!stmt_ || mysql_stmt_prepare(stmt_, kSelectAdmin.data(), kSelectAdmin.size()) != 0)
      throw std::runtime_error(std::string("mariadb: ") + mysql_error(mysql_));
    idLength_ = id_.size();
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = id_.data();
    param.buffer_length = id_.size();
    param.length = &idLength_;
    mysql_stmt_bind_param(stmt_, &param);
  }
  ~AdminRead() {
    if (stmt_) mysql_stmt_close(stmt_);
    mysql_close(mysql_);
  }
  AdminRead(const AdminRead&) = delete;
  AdminRead& operator=(const AdminRead&) = delete;

  // Runs the read and drains its one row; the values are not converted.
  void run() {
    if (mysql_stmt_execute(stmt_) != 0)
      throw std::runtime_error(std::string("mariadb: ") + mysql_stmt_error(stmt_));
    int rows = 0;
    while (mysql_stmt_fetch(stmt_) != MYSQL_NO_DATA) ++rows;
    if (rows != 1) throw std::runtime_error("mariadb: no administrator with ID " + id_);
  }

 private:
  std::string id_;
  unsigned long idLength_ = 0;
  MYSQL* mysql_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
};

double cpuMicros() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(r.ru_utime) + us(r.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s THREADS SECONDS TOKEN\n", argv[0]);
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const double seconds = std::atof(argv[2]);
  const std::string key = std::string(kSessionKeyPrefix) + argv[3];
  const std::string command = "*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
  mysql_library_init(0, nullptr, nullptr);
  std::string adminId;
  try {
    adminId = sessionAdminId(command);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  std::atomic<bool> measuring{false}, stop{false}, failed{false};
  std::atomic<long> pairs{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      try {
        mysql_thread_init();
        Fd redis;
        dialRedis(redis);
        AdminRead admin(adminId);
        long done = 0;
        while (!stop) {
          redisGet(redis.fd, command);
          admin.run();
          if (measuring) ++done;
        }
        pairs += done;
        mysql_thread_end();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        failed = true;
        stop = true;
      }
    });
  }
  // A short warm-up connects every thread before the CPU clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double before = cpuMicros();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  double after = cpuMicros();
  stop = true;
  for (auto& t : pool) t.join();
  if (failed || pairs == 0) return 1;
  std::printf("%ld round-trip pairs, %.0f us CPU each\n", pairs.load(), (after - before) / pairs.load());
  return 0;
}
