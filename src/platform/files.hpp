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

// Writes the file whole: the text goes into a new dot file beside it (its missing folders made first),
// which then replaces the old one, so a reader never sees half a file and a failure leaves the old one
// as it was. The error text (operation, path, reason) on failure.
std::optional<std::string> writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace vemo
