#include "platform/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vemo {

namespace {

std::string errnoText(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::optional<std::string> makeFolders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errnoText("mkdir", partial, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errnoText("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errnoText("mkdir", dir, ENOTDIR);
  return std::nullopt;
}

void removeFilesQuietly(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    std::error_code ignored;
    std::filesystem::remove(f, ignored);
  }
}

}  // namespace vemo
