#include "platform/process.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace vemo {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for any diagnostic of the programs we run; more is read and dropped so the child never blocks.
constexpr size_t kOutputLimit = 64 * 1024;
// How often a child that has exited is looked for while its output pipe is still open (a descendant
// may hold it).
constexpr std::chrono::milliseconds kPollSlice{20};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string errnoText(int err) {
  return std::strerror(err);
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reads what is available now; false at end of file or on a read error.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = kOutputLimit - std::min(kOutputLimit, out.size());
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ProgramRun run;
  if (argv.empty()) {
    run.error = "no program given";
    return run;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.error = "pipe: " + errnoText(errno);
    return run;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
  // The server's sockets are not all close-on-exec; the child must not hold them.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attr.get(), cargv.data(), environ);
      rc != 0) {
    run.error = "start " + argv[0] + ": " + errnoText(rc);
    return run;
  }
  writeEnd.reset();
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + timeout;
  std::optional<int> status;
  bool open = true;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
    // The child is gone and what it wrote is in the pipe; a descendant that keeps the pipe open does
    // not hold the caller any longer.
    if (status) {
      if (open) drain(readEnd.get(), run.output);
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int slice = static_cast<int>(std::min(left, kPollSlice).count());
    if (open) {
      pollfd p{readEnd.get(), POLLIN, 0};
      if (::poll(&p, 1, slice) > 0) open = drain(readEnd.get(), run.output);
    } else {
      ::poll(nullptr, 0, slice);
    }
  }
  if (!status) {
    ::kill(pid, SIGKILL);
    waitBlocking(pid);
    run.error = "timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s";
    return run;
  }
  if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) run.error = statusText(*status);
  return run;
}

}  // namespace vemo
