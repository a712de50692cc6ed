#include "blacklist/deny_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "blacklist/ipblack_sync.hpp"
#include "blacklist/store.hpp"
#include "domain/ip_deny_text.hpp"
#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace {

constexpr std::array<const char*, 4> kNginxCandidates = {"/usr/bin/nginx", "/www/server/nginx/sbin/nginx",
                                                         "/usr/sbin/nginx", "/usr/local/nginx/sbin/nginx"};
constexpr const char* kNginxFallback = "/usr/bin/nginx";
// A reload only signals the running master; anything slower than this is stuck (sudo waiting, a hung
// file system) and must not hold the administrator's answer.
constexpr std::chrono::seconds kReloadTimeout{10};

std::mutex& generationMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string ipbNginxPath() {
  std::string configured = envOr("NGINX_PATH", "");
  if (!configured.empty()) return configured;
  for (const char* candidate : kNginxCandidates) {
    struct stat st {};
    if (::stat(candidate, &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return kNginxFallback;
}

IpbGenerated ipbGenerateNginxConf() {
  IpbGenerated out;
  std::string folder = fileFolder();
  out.conf.path = folder + std::string(kIpbNginxFileName);
  // One generation at a time: the one that runs last has read every change committed before it, so
  // two changes close together can not leave the file with the older text.
  std::lock_guard lock(generationMutex());
  std::vector<IpBlacklistRow> rules;
  try {
    rules = ipbSelectActive();
  } catch (const DbError& e) {
    // The database's own text goes to the log, never into an answer.
    logLine(std::string("blacklist rules not read for the nginx file: ") + e.what());
    out.error = std::string(kSysErrMsg);
    return out;
  }
  out.conf.content = ipbNginxText(folder, rules, nowSeconds());
  out.error = writeFileAtomically(out.conf.path, out.conf.content);
  return out;
}

void ipbReloadNginx() {
  std::string nginx = ipbNginxPath();
  for (const auto& argv : ipbReloadAttempts(nginx, ::geteuid() == 0)) {
    ProgramRun run = runProgram(argv, kReloadTimeout);
    if (!run.error) return;
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    std::string_view output = trimBlanks(run.output);
    logLine("nginx reload 失败(cmd=" + cmd + "): " + *run.error + " out=" + std::string(output));
  }
  logLine("nginx reload 全部尝试失败，请手动执行: " + nginx + " -s reload");
}

void ipbRegenerateNginxSilently() {
  if (!ipbGenerateNginxConf().error) ipbReloadNginx();
  // Every instance has a deny file and an nginx of its own; the others rewrite theirs from the table.
  ipbAnnounceChange();
}

}  // namespace vemo
