/*
 * Takes one file from a multipart request, stores it in a folder for the current day and answers
 * with its public path. The form and size, the extension and the first bytes of the content are
 * checked in that order, and the disk is not touched until they have passed. The file gets a
 * random name and is created as new, so uploads do not overwrite each other. The naming and
 * checking helpers at the end work on plain values, without the request.
 */
#include "uploads/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/session.hpp"
#include "platform/crypto.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/multipart.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace fs = std::filesystem;

namespace uploads {

constexpr std::string_view kUploadField = "file";
constexpr std::string_view kPublicPrefix = "/files/";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

constexpr std::string_view kBadNameMsg = "文件名格式不正确";
constexpr std::string_view kBadTypeMsg = "不支持的文件类型，仅允许上传 jpg/jpeg/png/gif/bmp/webp/pdf";
constexpr std::string_view kEmptyFileMsg = "请选择要上传的文件";
constexpr std::string_view kContentMismatchMsg = "文件内容与扩展名不匹配，请上传真实的图片或PDF文件";
constexpr std::string_view kNoFolderMsg = "上传目录不存在";

// Lower case, because uploadExtension lowers the name's extension before it compares. The array
// size has to follow the list.
constexpr std::array<std::string_view, 7> uploadAllowedExts = {"jpg", "jpeg", "png", "gif",
                                                               "bmp", "webp", "pdf"};

// Any signature admits any allowed extension: the check is that the file is a real image or PDF.
constexpr std::array<std::string_view, 6> uploadMagicNumbers = {
    "\xFF\xD8\xFF",  // JPEG
    "\x89PNG",       // PNG
    "GIF",           // GIF
    "BM",            // BMP
    "RIFF",          // RIFF container (WebP)
    "%PDF",          // PDF
};
// As long as the longest signatures, so two bytes "BM" alone are refused although they match one.
constexpr size_t kMinSignedContent = 4;

// FILE_FOLDER (or the default) made absolute and clean, created when missing; nullopt when that fails.
std::optional<fs::path> uploadFolder() {
  std::error_code ec;
  // A relative folder is resolved against the working directory of the process.
  fs::path folder = fs::absolute(fileFolder(), ec);
  if (ec) return std::nullopt;
  folder = folder.lexically_normal();
  // A trailing slash leaves the last name empty, so "/data/files/" becomes "/data/files". The root
  // "/" has no relative part and stays as it is.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  // makeFolders returns a value when it fails, so has_value() means an error here.
  if (makeFolders(folder).has_value()) return std::nullopt;
  return folder;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with the
    // other 6. A call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes a new file; an existing file of that name is never replaced, and a file that could not be
// written whole is removed again.
bool writeNewFile(const fs::path& path, std::string_view content) {
  // O_EXCL makes the open fail when the name exists, and O_NOFOLLOW refuses a symbolic link as the
  // last part of the path.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd) return false;
  // The result is kept, not returned at once, so that the descriptor is closed after a failed
  // write too. Releasing it from the UniqueFd prevents a second close.
  bool ok = writeAll(fd.get(), content);
  // The close reports whether the written data reached the file system.
  ok = ::close(fd.release()) == 0 && ok;
  // The exclusive open proves that this call created the file, so the removal cannot hit an older
  // one.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

void handleImageUpload(Request& req, Response& res) {
  auto boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary) return writeSysErr(res);
  FormFileResult form = findFormFile(req.body, *boundary, kUploadField, kUploadMaxBytes);
  if (form.status != FormFileStatus::Found) return writeSysErr(res);
  const FormFile& file = form.file;
  if (file.size > kUploadMaxBytes) return writeSysErr(res);

  auto ext = uploadExtension(file.filename);
  // Once this branch is passed, `ext` holds the text, so the later std::get cannot throw.
  if (const auto* refusal = std::get_if<Result>(&ext)) return writeResult(res, *refusal);
  // The client's name contributes only the checked extension, so no path it holds can reach the disk.
  std::string_view content = file.content();
  // Tested before the signature, which would refuse empty content too but with a message about a
  // mismatch.
  if (content.empty()) return writeResult(res, kRefusalCode, kEmptyFileMsg);
  if (!hasUploadSignature(content)) return writeResult(res, kRefusalCode, kContentMismatchMsg);

  auto folder = uploadFolder();
  if (!folder) return writeResult(res, kRefusalCode, kNoFolderMsg);
  std::string day = dayFolderName(nowSeconds());
  fs::path dayFolder = *folder / day;
  if (makeFolders(dayFolder).has_value()) return writeSysErr(res);
  std::string name = uuidHex() + "." + std::get<std::string>(ext);
  fs::path target = dayFolder / name;
  if (!writeNewFile(target, content)) return writeSysErr(res);

  JsonWriter w;
  w.beginObject().field("path", publicUploadPath(folder->string(), target.string(), day, name)).endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

// Sends nothing: there is no message service behind it.
void handleMsgSend(Request&, Response& res) {
  writeResult(res, 0, "SUCCESS");
}

}  // namespace uploads

std::string uuidHex() {
  return secureRandomHex(16);
}

std::variant<std::string, Result> uploadExtension(std::string_view filename) {
  // The last dot counts: "a.tar.PNG" gives "png". A name without a dot is a bad name, while
  // "photo." has an empty extension and is a bad type.
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return Result{kRefusalCode, std::string(uploads::kBadNameMsg)};
  std::string ext(filename.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (std::find(uploads::uploadAllowedExts.begin(), uploads::uploadAllowedExts.end(), ext) ==
      uploads::uploadAllowedExts.end())
    return Result{kRefusalCode, std::string(uploads::kBadTypeMsg)};
  return ext;
}

bool hasUploadSignature(std::string_view content) {
  if (content.size() < uploads::kMinSignedContent) return false;
  return std::any_of(uploads::uploadMagicNumbers.begin(), uploads::uploadMagicNumbers.end(),
                     [&](std::string_view magic) { return content.starts_with(magic); });
}

std::string dayFolderName(std::time_t t) {
  std::tm tm{};
  // Uses the server's time zone, so the folder changes at local midnight; 5 March 2024 gives
  // "20240305".
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::string publicUploadPath(std::string folder, std::string filePath, std::string_view day,
                             std::string_view name) {
  std::replace(folder.begin(), folder.end(), '\\', '/');
  std::replace(filePath.begin(), filePath.end(), '\\', '/');
  // The closing slash keeps "/data/files" from matching "/data/files2/a.png". With it,
  // "/data/files/20240305/ab.png" becomes "/files/20240305/ab.png".
  if (!folder.ends_with('/')) folder += '/';
  if (filePath.starts_with(folder))
    return std::string(uploads::kPublicPrefix) + filePath.substr(folder.size());
  // When the path does not lie below the folder as text, the day and name still form the same kind
  // of public path.
  return std::string(uploads::kPublicPrefix) + std::string(day) + "/" + std::string(name);
}

}  // namespace vemo
