#include "platform/sql.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame/config.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;

// Both ends of a connected stream socket pair, closed at the end of the test.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

// Blocks in recv like a connector waiting for an answer; returns what recv returned and how long it took.
std::pair<ssize_t, DbClock::duration> blockingRead(int fd) {
  char c;
  auto start = DbClock::now();
  ssize_t n = ::recv(fd, &c, 1, 0);
  return {n, DbClock::now() - start};
}

TEST(SocketDeadlines, PassedDeadlineEndsABlockedRead) {
  SocketDeadlines deadlines;
  SocketPair pair;
  uint64_t ticket = deadlines.arm(pair.fd[0], DbClock::now() + 50ms);
  auto [n, took] = blockingRead(pair.fd[0]);
  EXPECT_EQ(n, 0);  // the end of the stream, as after a lost connection
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(deadlines.disarm(ticket));
}

TEST(SocketDeadlines, DisarmedInTimeLeavesTheSocketAlone) {
  SocketDeadlines deadlines;
  SocketPair pair;
  uint64_t ticket = deadlines.arm(pair.fd[0], DbClock::now() + 30ms);
  EXPECT_FALSE(deadlines.disarm(ticket));
  std::this_thread::sleep_for(80ms);
  ASSERT_EQ(::send(pair.fd[1], "x", 1, 0), 1);
  EXPECT_EQ(blockingRead(pair.fd[0]).first, 1);
}

TEST(SocketDeadlines, EarlierDeadlineArmedLaterStillFiresFirst) {
  // The watcher sleeps toward the far deadline; a nearer one must wake it.
  SocketDeadlines deadlines;
  SocketPair far, near;
  uint64_t farTicket = deadlines.arm(far.fd[0], DbClock::now() + 30s);
  uint64_t nearTicket = deadlines.arm(near.fd[0], DbClock::now() + 50ms);
  auto [n, took] = blockingRead(near.fd[0]);
  EXPECT_EQ(n, 0);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(deadlines.disarm(nearTicket));
  EXPECT_FALSE(deadlines.disarm(farTicket));
}

TEST(DbTimeBudget, UsedUpBudgetFailsEveryStepAtOnceUntilItEnds) {
  // Port 1 refuses connections: outside the budget the pool tries and fails with that error instead.
  Pool pool(DbSettings{"127.0.0.1", "1", "u", "p", "d"}, 2, 1, 8000ms);
  auto failure = [&] {
    try {
      pool.query("SELECT 1");
    } catch (const DbError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  {
    DbTimeBudget budget(0ms);
    auto start = DbClock::now();
    EXPECT_EQ(failure(), "the request's database time is used up");
    EXPECT_LT(DbClock::now() - start, 100ms);
    {
      DbTimeBudget inner(8000ms);
      EXPECT_NE(failure(), "the request's database time is used up");
    }
    EXPECT_EQ(failure(), "the request's database time is used up");
  }
  EXPECT_NE(failure(), "the request's database time is used up");
}

// Prepared statements against a real MariaDB; they run only when VEMO_DB_TESTS is set (with the DB_*
// variables of a test database), as tests/api/test_order_records.py runs them.
class SqlDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VEMO_DB_TESTS")) GTEST_SKIP() << "VEMO_DB_TESTS not set";
  }
};

// A cached statement keeps its result buffers: a changed table and values longer than those buffers
// must still be read whole and in the right columns.
TEST_F(SqlDb, CachedStatementFollowsChangedColumnsAndReadsLongValuesWhole) {
  Config cfg = loadConfig();
  // One connection, so every query below reuses one prepared statement.
  Pool pool(DbSettings{cfg.DBHost, cfg.DBPort, cfg.DBUser, cfg.DBPassword, cfg.DBName}, 1, 1, 8s);
  auto lease = pool.acquire();
  lease->exec("DROP TABLE IF EXISTS T_STMT_CACHE", {});
  lease->exec("CREATE TABLE T_STMT_CACHE (ID INT PRIMARY KEY, NAME TEXT)", {});
  const std::string longName(5000, 'n');
  lease->exec("INSERT INTO T_STMT_CACHE VALUES (1, ?), (2, NULL), (3, 'short')", {longName});
  constexpr std::string_view kSelectAll = "SELECT * FROM T_STMT_CACHE ORDER BY ID";

  for (int round = 0; round < 2; ++round) {
    auto rows = lease->query(kSelectAll, {});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[0].str(1), longName);
    EXPECT_TRUE(rows[1].isNull(1));
    EXPECT_EQ(rows[2].str(1), "short");
  }

  lease->exec("ALTER TABLE T_STMT_CACHE ADD COLUMN NOTE VARCHAR(10) NOT NULL DEFAULT 'x'", {});
  auto rows = lease->query(kSelectAll, {});
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[2].size(), 3u);
  EXPECT_EQ(rows[0].str(1), longName);
  EXPECT_EQ(rows[2].str(1), "short");
  EXPECT_EQ(rows[2].str(2), "x");
  lease->exec("DROP TABLE T_STMT_CACHE", {});
}

TEST(Connection, UnixSocketFailuresNameThePath) {
  // Host and port point at something that refuses too: the error must come from the socket.
  const std::string longPath = "/tmp/" + std::string(150, 's') + "/mysqld.sock";
  struct Case {
    std::string name, path, want;
  };
  const std::vector<Case> cases = {
      {"missing socket", "/nonexistent-vemo-dir/mysqld.sock", "'/nonexistent-vemo-dir/mysqld.sock'"},
      // Cut short, the path would name another socket; it is refused whole instead.
      {"path too long", longPath, "dial unix " + longPath + ": path longer than 107 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(DbSettings{"127.0.0.1", "1", "u", "p", "d", c.path}, 2, 1, 8000ms);
    try {
      pool.query("SELECT 1");
      ADD_FAILURE() << "no failure";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vemo
