#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vemo {

// Creates the folder and its missing parents (rwxr-xr-x, less the umask); an existing folder is fine.
// The error text (operation, path, reason) when the folder cannot be had.
std::optional<std::string> makeFolders(const std::filesystem::path& dir);

}  // namespace vemo
