#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

// Creates the folder and its missing parents (rwxr-xr-x, less the umask); an existing folder is fine.
// The error text (operation, path, reason) when the folder cannot be had.
std::optional<std::string> makeFolders(const std::filesystem::path& dir);

// Removes each file that is there; a file already gone or that cannot be removed is passed over.
void removeFilesQuietly(const std::vector<std::filesystem::path>& files);

}  // namespace vemo
