/*
 * Creates folders, deletes files and replaces file contents with POSIX calls. Folder and write
 * failures come back as text, with an empty optional meaning success, while deletion reports
 * nothing. A replacement runs in a fixed order: folders, temporary file, sync, close, rename.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/fd.hpp"

namespace vemo {

namespace {

std::string errnoText(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

std::optional<std::string> writeWhole(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an I/O error, as retrying it could loop forever.
    if (n <= 0) return errnoText("write", path, n < 0 ? errno : EIO);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> makeFolders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST also covers a plain file of that
    // name, so the stat below checks that the last part really is a folder.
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

std::optional<std::string> writeFileAtomically(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path such as "/x" leaves dir empty, meaning the root, which needs no creating.
  if (!dir.empty()) {
    if (auto err = makeFolders(dir)) return err;
  }
  // A dot name that an include pattern for the file never matches; O_EXCL so nothing else's file is
  // written over.
  std::string temp = dir + "/." + name + "." + secureRandomHex(8);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return errnoText("open", temp, errno);
  auto err = writeWhole(fd.get(), content, temp);
  // Syncing before the rename keeps a crash from leaving the final name on data that never reached
  // the disk.
  if (!err && ::fsync(fd.get()) != 0) err = errnoText("sync", temp, errno);
  // release() stops the destructor from closing the descriptor again. The close runs even after an
  // earlier error, and that first error is the one reported.
  if (::close(fd.release()) != 0 && !err) err = errnoText("close", temp, errno);
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // swaps the name in one step.
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errnoText("rename", path, errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

}  // namespace vemo
