/*
 * Tests the Redis client against a scripted server on the loopback interface, so that the exact
 * bytes sent, the number of connections and the handling of each reply can be checked without a
 * real Redis. A test writes down the expected requests and canned replies, runs commands through a
 * client pointed at the fake's port, then stops the fake and compares what it recorded. The fake
 * works in its own thread and shares its record with the test under a mutex. Further tests cover
 * the configuration texts, connect failures, the read deadline and the helper functions built on
 * exec.
 */
#include "frame/redis.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vemo {
namespace {

// A loopback server that plays a script on each connection, one connection after the other: for every
// step it takes exactly as many bytes as the expected request has, records them, waits the step's delay
// and answers with the canned reply. After the script it records whatever else arrives until the client
// closes. An empty reply hangs up; an empty script never answers. With several scripts, connection i
// plays script i and later connections the last one.
class FakeRedis {
 public:
  // An empty expect matches at once without reading. Together with an empty reply it makes a step
  // that hangs up right after the previous answer.
  struct Step {
    std::string expect;
    std::string reply;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::vector<Step>;

  explicit FakeRedis(Script script) : FakeRedis(std::vector<Script>{std::move(script)}) {}
  explicit FakeRedis(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one. getsockname reads it back below,
    // which lets several fakes run without agreeing on ports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("fake redis: bind/listen failed");
    }
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listener is ready and every member has been constructed.
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the listener is closed, because run() still polls that
  // descriptor.
  ~FakeRedis() {
    stop();
    ::close(listener_);
  }

  redisClient client(std::int64_t db) const { return redisClient{"127.0.0.1:" + std::to_string(port_), db}; }

  // Stops serving; afterwards received() and connections() are final.
  void stop() {
    stop_ = true;
    // The thread notices the flag within about 20 ms, or after a step's delay if it is in one. The
    // joinable check lets a test call stop() and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits (at most a few seconds) until the server has closed `n` connections; false on time-out.
  bool waitClosed(int n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so a connection closed before this call
    // counts as well.
    return closedCv_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_ >= n; });
  }

 private:
  // Waits until fd is readable or the server is stopped.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // poll also reports a hang-up or an error as ready; the recv that follows then returns 0 or
      // less and ends the reading.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Once stopped, readable() returns false without polling. The connections drained at the end are
  // thus counted, but no request is read from them.
  void run() {
    while (readable(listener_)) acceptOne();
    // Connections that completed the handshake but were never accepted count too.
    pollfd p{listener_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) acceptOne();
  }

  void acceptOne() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<std::size_t>(connections_++);
    }
    // The index is capped at the last script: with two scripts, connections 0, 1 and 2 play
    // scripts 0, 1 and 1.
    serve(fd, scripts_[std::min(index, scripts_.size() - 1)]);
    ::close(fd);
    {
      // Counted only after the descriptor is closed, so a test woken by waitClosed knows that the
      // close has already happened.
      std::lock_guard lock(mu_);
      ++closed_;
    }
    closedCv_.notify_all();
  }

  // A return makes acceptOne close the connection, while a break goes on to the loop that only
  // records. Bytes are recorded even when they do not match, so a wrong request shows up in the
  // test's comparison.
  void serve(int fd, const Script& script) {
    char buf[4096];
    for (const Step& step : script) {
      std::string got;
      while (got.size() < step.expect.size()) {
        if (!readable(fd)) return;
        // Never asks for more than the step still lacks. Bytes of a following request stay in the
        // socket for the next step.
        ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), step.expect.size() - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      record(got);
      // A wrong or incomplete request gets no reply, so a client that is still waiting runs into
      // its own deadline.
      if (got != step.expect) break;
      if (step.reply.empty()) return;
      // The client may have given up during the delay. MSG_NOSIGNAL turns the send into a plain
      // error then, where SIGPIPE would end the whole test program.
      std::this_thread::sleep_for(step.delay);
      ::send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
    }
    while (readable(fd)) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      record(std::string(buf, static_cast<std::size_t>(n)));
    }
  }

  void record(const std::string& bytes) {
    std::lock_guard lock(mu_);
    received_ += bytes;
  }

  // Not changed after construction, so the server thread reads it without the lock.
  std::vector<Script> scripts_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread sets it while the server thread polls it outside the lock.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards received_, connections_ and closed_, which the server thread writes and the test thread
  // reads.
  std::mutex mu_;
  std::condition_variable closedCv_;
  std::string received_;
  int connections_ = 0;
  int closed_ = 0;
};

// What a client for database 5 has to send first on every new connection.
const std::string kSelect5 = writeCmd({"SELECT", "5"});

TEST(RedisClientConfig, FromEnvironmentTexts) {
  struct Case {
    const char *host, *port, *db;
    std::string addr;
    std::int64_t wantDb;
  };
  // The database text must be a number as a whole: " 3", "3.0", "abc" and a value too large for 64
  // bits all fall back to 5, while "+3" and "-1" are accepted. A host containing colons is put in
  // brackets, since otherwise its last group could not be told from the port.
  const std::vector<Case> cases = {
      {"", "", "", "127.0.0.1:6379", 5},
      {"redis.internal", "6380", "2", "redis.internal:6380", 2},
      {"", "", "0", "127.0.0.1:6379", 0},
      {"", "", "abc", "127.0.0.1:6379", 5},
      {"", "", "-1", "127.0.0.1:6379", -1},
      {"", "", "+3", "127.0.0.1:6379", 3},
      {"", "", " 3", "127.0.0.1:6379", 5},
      {"", "", "3.0", "127.0.0.1:6379", 5},
      {"", "", "99999999999999999999", "127.0.0.1:6379", 5},
      {"::1", "", "", "[::1]:6379", 5},
      {"fe80::1%eth0", "7000", "", "[fe80::1%eth0]:7000", 5},
      {"[::1]", "", "", "[::1]:6379", 5},                // already bracketed: kept as is
      {"localhost", "redis", "", "localhost:redis", 5},  // the port is not validated
  };
  for (const auto& c : cases) {
    redisClient r = makeRedisClient(c.host, c.port, c.db, "");
    EXPECT_EQ(r.addr, c.addr) << c.host << " " << c.port << " " << c.db;
    EXPECT_EQ(r.db, c.wantDb) << c.host << " " << c.port << " " << c.db;
    EXPECT_EQ(r.socket, "");
  }
  redisClient local = makeRedisClient("", "", "2", "/run/redis/redis.sock");
  EXPECT_EQ(local.socket, "/run/redis/redis.sock");
  EXPECT_EQ(local.db, 2);
}

TEST(RedisClientConfig, SharedInstanceIsBuiltOnce) {
  std::vector<const redisClient*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed.
  // The threads race for the first call, and a single distinct address at the end proves that they
  // share one instance.
  for (auto& s : seen) threads.emplace_back([&s] { s = &redisGet(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const redisClient*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(RedisClientExec, DatabaseSelection) {
  const std::string get = writeCmd({"GET", "k"});
  struct Case {
    std::string name;
    std::int64_t db;
    std::vector<FakeRedis::Step> script;
    std::string wantSent;
    RedisValue wantValue;
    std::optional<std::string> wantError;
  };
  // SELECT is sent only for a database above 0. If it is refused or the connection ends, GET must
  // not go out, because it would run against the wrong database; wantSent then holds the SELECT
  // alone.
  const std::vector<Case> cases = {
      {"db 0 sends no SELECT", 0, {{get, "$1\r\nv\r\n"}}, get, RedisValue::ofText("v"), std::nullopt},
      {"negative db sends no SELECT", -1, {{get, "$1\r\nv\r\n"}}, get, RedisValue::ofText("v"), std::nullopt},
      {"db 5 selects first",
       5,
       {{kSelect5, "+OK\r\n"}, {get, "$1\r\nv\r\n"}},
       kSelect5 + get,
       RedisValue::ofText("v"),
       std::nullopt},
      {"refused SELECT fails without sending the command",
       5,
       {{kSelect5, "-ERR DB index is out of range\r\n"}},
       kSelect5,
       RedisValue::nil(),
       "redis: ERR DB index is out of range"},
      {"connection closed after SELECT",
       5,
       {{kSelect5, ""}},
       kSelect5,
       RedisValue::nil(),
       "redis: unexpected end of reply"},
      {"missing key is absent without error",
       5,
       {{kSelect5, "+OK\r\n"}, {get, "$-1\r\n"}},
       kSelect5 + get,
       RedisValue::nil(),
       std::nullopt},
      {"server error on the command",
       0,
       {{get, "-WRONGTYPE Operation\r\n"}},
       get,
       RedisValue::nil(),
       "redis: WRONGTYPE Operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis server(c.script);
    RedisReply r = server.client(c.db).exec({"GET", "k"});
    // Stopping first makes the record final. Otherwise bytes still under way could be missed by
    // the comparison.
    server.stop();
    EXPECT_EQ(server.received(), c.wantSent);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(r.value, c.wantValue);
    EXPECT_EQ(r.error, c.wantError);
  }
}

TEST(RedisClientPool, ReusesOneConnectionAndSelectsOnce) {
  const std::string get = writeCmd({"GET", "k"});
  // The script has one SELECT and three GETs with different replies. A repeated SELECT would not
  // match the expected step, and an answer given to the wrong command would show in its value.
  FakeRedis server({{kSelect5, "+OK\r\n"}, {get, "+a\r\n"}, {get, "+b\r\n"}, {get, "+c\r\n"}});
  redisClient c = server.client(5);
  EXPECT_EQ(c.exec({"GET", "k"}).value, RedisValue::ofText("a"));
  redisClient copy = c;  // copies of the description share the connections
  EXPECT_EQ(copy.exec({"GET", "k"}).value, RedisValue::ofText("b"));
  EXPECT_EQ(c.exec({"GET", "k"}).value, RedisValue::ofText("c"));
  EXPECT_EQ(c.idleConnections(), 1u);
  server.stop();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.received(), kSelect5 + get + get + get);
}

// After any failure the connection is closed; the next command opens a new one and selects again. The
// old connection is never written to again, so nothing sent may be taken for a reply to something else.
TEST(RedisClientPool, ConnectionWithAnyErrorIsNotReused) {
  const std::string get = writeCmd({"GET", "k"});
  struct Case {
    std::string name;
    std::string firstReply;
    RedisValue wantValue;
    std::optional<std::string> wantError;
  };
  // The bad integer comes back as 0 together with an error, so the value alone would look like a
  // real answer: a caller has to look at error first.
  const std::vector<Case> cases = {
      {"server error reply", "-ERR boom\r\n", RedisValue::nil(), "redis: ERR boom"},
      {"unknown reply", "?what\r\n", RedisValue::nil(), "redis: unknown reply \"?what\""},
      {"integer that does not parse", ":x\r\n", RedisValue::ofInt(0), "redis: bad integer reply \"x\""},
      {"reply cut short", "$5\r\nab", RedisValue::nil(), "redis: unexpected end of reply"},
      // A complete reply followed by bytes nobody asked for: the answer stands, the connection is out of
      // step and goes.
      {"bytes behind the reply", "+a\r\n+b\r\n", RedisValue::ofText("a"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cut reply has the server hang up after sending it.
    FakeRedis::Script first = {{kSelect5, "+OK\r\n"}, {get, c.firstReply}};
    // The reply announces 5 bytes and brings 2. Unless the server hangs up, the client would wait
    // for the rest until its deadline and report a time-out instead of an early end.
    if (c.name == "reply cut short") first.push_back({"", ""});
    FakeRedis server(std::vector<FakeRedis::Script>{first, {{kSelect5, "+OK\r\n"}, {get, "+fresh\r\n"}}});
    redisClient client = server.client(5);
    RedisReply r = client.exec({"GET", "k"});
    EXPECT_EQ(r.value, c.wantValue);
    EXPECT_EQ(r.error, c.wantError);
    // Nothing may be kept for reuse, not even in the last case, where the command itself
    // succeeded.
    EXPECT_EQ(client.idleConnections(), 0u);
    RedisReply next = client.exec({"GET", "k"});
    EXPECT_EQ(next.value, RedisValue::ofText("fresh"));
    EXPECT_EQ(next.error, std::nullopt);
    server.stop();
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.received(), kSelect5 + get + kSelect5 + get);
  }
}

// The server closing an idle connection (restart, its idle time-out, CLIENT KILL) is noticed before a
// command is sent on it, so the command goes out once, on a new connection, and succeeds.
TEST(RedisClientPool, IdleConnectionClosedByTheServerIsReplacedBeforeUse) {
  const std::string get = writeCmd({"GET", "k"});
  // The empty third step closes the connection straight after the first answer, while the client
  // holds it as idle.
  FakeRedis server(std::vector<FakeRedis::Script>{{{kSelect5, "+OK\r\n"}, {get, "+a\r\n"}, {"", ""}},
                                                  {{kSelect5, "+OK\r\n"}, {get, "+b\r\n"}}});
  redisClient c = server.client(5);
  EXPECT_EQ(c.exec({"GET", "k"}).value, RedisValue::ofText("a"));
  // Without this wait the second command could start before the close and find the connection
  // apparently still good.
  ASSERT_TRUE(server.waitClosed(1));
  RedisReply r = c.exec({"GET", "k"});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.value, RedisValue::ofText("b"));
  server.stop();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.received(), kSelect5 + get + kSelect5 + get);
}

TEST(RedisClientExec, ClosedPortFailsAtConnect) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound but never listening: connections are refused
  redisClient c{"127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 5};

  RedisReply r = c.exec({"GET", "k"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("redis: dial 127.0.0.1:"), std::string::npos) << *r.error;
  EXPECT_TRUE(r.value.isNil());
  // The helpers treat a failure differently. redisExistsAny and redisGetText answer as if nothing
  // were stored, so their callers cannot see that the server was out of reach; redisSetAdd and
  // redisSetMembers hand the error on.
  EXPECT_FALSE(redisExistsAny(c, {"a", "b", "c", "d"}));
  EXPECT_EQ(redisGetText(c, "k"), std::nullopt);
  EXPECT_TRUE(redisSetAdd(c, "s", "m").has_value());
  EXPECT_TRUE(redisSetMembers(c, "s").error.has_value());
}

// A socket path is used as it is, never shortened, and its failures name it; TCP is not tried instead.
TEST(RedisClientExec, UnixSocketFailuresFailAtConnect) {
  // Bound but never listening: connections to it are refused.
  const std::string refusing = "/tmp/vemo-redis-test-" + std::to_string(::getpid()) + ".sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", refusing.c_str());
  ::unlink(refusing.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // 5 + 150 + 11 = 166 characters, well over the 107 that fit into sun_path with its closing zero.
  const std::string longPath = "/tmp/" + std::string(150, 'r') + "/redis.sock";
  struct Case {
    std::string name, path, wantError;
  };
  const std::vector<Case> cases = {
      {"missing", "/nonexistent-vemo-dir/redis.sock",
       "redis: dial unix /nonexistent-vemo-dir/redis.sock: No such file or directory"},
      {"not listening", refusing, "redis: dial unix " + refusing + ": Connection refused"},
      {"path too long", longPath, "redis: dial unix " + longPath + ": path longer than 107 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A TCP address is given as well. An error that names the socket path shows that the path took
    // precedence and that TCP was not a fallback.
    redisClient client{"127.0.0.1:1", 5, c.path};
    RedisReply r = client.exec({"GET", "k"});
    EXPECT_EQ(r.error, c.wantError);
    EXPECT_TRUE(r.value.isNil());
    EXPECT_EQ(redisGetText(client, "k"), std::nullopt);
  }
  ::close(fd);
  ::unlink(refusing.c_str());
}

TEST(RedisClientExec, UnresolvableHostFails) {
  // The top-level domain .invalid is reserved and never resolves. The reason behind the prefix
  // comes from the resolver and can vary, so only the prefix is compared.
  redisClient c{"no-such-host.invalid:6379", 0};
  RedisReply r = c.exec({"GET", "k"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind("redis: dial no-such-host.invalid:6379: ", 0), 0u) << *r.error;
}

// A reply later than the deadline fails the command, and the connection goes with it: its late reply must
// never be read as the answer to the next command.
TEST(RedisClientExec, LateReplyHitsTheDeadlineAndClosesTheConnection) {
  const std::string get = writeCmd({"GET", "k"});
  // Late enough to miss the deadline for certain, yet short enough that the fake is soon free for
  // the second connection.
  const auto late = kRedisIoTimeout + std::chrono::milliseconds(300);
  FakeRedis server(std::vector<FakeRedis::Script>{{{get, "+late\r\n", late}}, {{get, "+fresh\r\n"}}});
  redisClient c = server.client(0);
  auto start = std::chrono::steady_clock::now();
  RedisReply r = c.exec({"GET", "k"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error, "redis: read timeout");
  // The exchange is bounded by the deadline, neither cut short nor left waiting.
  EXPECT_GE(elapsed, kRedisIoTimeout - std::chrono::milliseconds(50));
  EXPECT_LT(elapsed, kRedisIoTimeout + std::chrono::seconds(2));

  // The fake serves one connection at a time, so this one waits in the listen queue until the
  // delayed step of the first is over. Getting "fresh" and not "late" proves that the old
  // connection was dropped.
  RedisReply next = c.exec({"GET", "k"});
  EXPECT_EQ(next.error, std::nullopt);
  EXPECT_EQ(next.value, RedisValue::ofText("fresh"));
  server.stop();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.received(), get + get);
}

TEST(RedisHelpers, ExistsAny) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string reply;
    bool want;
  };
  // The answer is true only for an integer reply above 0. An error gives false, and so does "+1",
  // which is a text and not a number.
  const std::vector<Case> cases = {
      {"none of four exist", {"a", "b", "c", "d"}, ":0\r\n", false},
      {"some exist", {"a", "b"}, ":1\r\n", true},
      {"server error", {"a"}, "-ERR x\r\n", false},
      {"reply not an integer", {"a"}, "+1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"EXISTS"};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    FakeRedis server({{kSelect5, "+OK\r\n"}, {writeCmd(args), c.reply}});
    EXPECT_EQ(redisExistsAny(server.client(5), c.keys), c.want);
    server.stop();
    EXPECT_EQ(server.received(), kSelect5 + writeCmd(args));
  }
}

TEST(RedisHelpers, ExistsAnyWithoutKeysDoesNotConnect) {
  // The type is written out because bare braces would fit both constructors. With no keys there is
  // nothing to ask, so the result is false without a connection.
  FakeRedis server(FakeRedis::Script{});
  EXPECT_FALSE(redisExistsAny(server.client(5), {}));
  server.stop();
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(server.received(), "");
}

TEST(RedisHelpers, SetMembers) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> want;
    std::optional<std::string> wantError;
  };
  // In the first reply four elements are announced: the texts "o2" and "o1" are kept, the integer
  // 7 and the absent element are skipped. A reply that is no list gives no members and no error,
  // just like an empty set; only the server's error is reported.
  const std::vector<Case> cases = {
      {"texts in reply order, others skipped",
       "*4\r\n$2\r\no2\r\n:7\r\n$-1\r\n+o1\r\n",
       {"o2", "o1"},
       std::nullopt},
      {"empty set", "*0\r\n", {}, std::nullopt},
      {"reply not a list", "$3\r\nabc\r\n", {}, std::nullopt},
      {"server error", "-WRONGTYPE bad\r\n", {}, "redis: WRONGTYPE bad"},
  };
  const std::string cmd = writeCmd({"SMEMBERS", "vemo:repay:pinned"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis server({{cmd, c.reply}});
    RedisMembers m = redisSetMembers(server.client(0), "vemo:repay:pinned");
    EXPECT_EQ(m.members, c.want);
    EXPECT_EQ(m.error, c.wantError);
  }
}

TEST(RedisHelpers, SetAddRemAndSetEx) {
  {
    const std::string cmd = writeCmd({"SADD", "s", "m"});
    FakeRedis server({{cmd, ":1\r\n"}});
    EXPECT_EQ(redisSetAdd(server.client(0), "s", "m"), std::nullopt);
    server.stop();
    EXPECT_EQ(server.received(), cmd);
  }
  {
    // A refused SREM returns the server's message, whereas success is an empty optional, as with
    // SADD above.
    const std::string cmd = writeCmd({"SREM", "s", "m"});
    FakeRedis server({{cmd, "-ERR nope\r\n"}});
    EXPECT_EQ(redisSetRem(server.client(0), "s", "m"), "redis: ERR nope");
  }
  {
    // The lifetime in seconds stands between key and value, as SETEX demands; swapped arguments
    // would show in the recorded bytes.
    const std::string cmd = writeCmd({"SETEX", "k", "900", "v"});
    FakeRedis server({{cmd, "+OK\r\n"}});
    redisSetEx(server.client(0), "k", 900, "v");
    server.stop();
    EXPECT_EQ(server.received(), cmd);
  }
}

TEST(RedisHelpers, GetText) {
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> want;
  };
  // Only a text with at least one character counts. An empty text, a missing key, an integer and a
  // server error all give nullopt, so a caller cannot tell a stored empty value from none.
  const std::vector<Case> cases = {
      {"bulk text", "$5\r\nhello\r\n", "hello"}, {"simple text", "+hi\r\n", "hi"},
      {"missing key", "$-1\r\n", std::nullopt},  {"empty text", "$0\r\n\r\n", std::nullopt},
      {"integer", ":3\r\n", std::nullopt},       {"server error", "-ERR x\r\n", std::nullopt},
  };
  const std::string cmd = writeCmd({"GET", "global:login:token:t"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis server({{cmd, c.reply}});
    EXPECT_EQ(redisGetText(server.client(0), "global:login:token:t"), c.want);
  }
}

}  // namespace
}  // namespace vemo
