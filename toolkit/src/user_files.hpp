#pragma once

// Internal: files and folders in the user's XDG folders. Whatever is found
// there is untrusted: a file may have been replaced by a link, a FIFO or a
// device, so nothing is opened in a way that follows a link at the last
// component, blocks, or reads without bound.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "toolkit/result.hpp"

namespace tk::user_files {

// Creates the folder and every missing parent with mode 0700, whatever the
// umask. Existing folders are left as they are.
Status make_private_dirs(const std::filesystem::path& dir);

// The whole content of a regular file of at most `cap` bytes. Nothing for an
// absent file; an error for a link, a FIFO, a device, a folder, a larger
// file, or a failed read.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, std::size_t cap);
// The same for the entry `name` of the folder open as `dir_fd`, and only for
// a file of this user: another user's is an error too.
Result<std::optional<std::string>> read_own_regular_file_at(int dir_fd, const char* name, std::size_t cap);

// A descriptor for appending to a regular file, created 0644 when absent.
// Never follows a link and never blocks on a FIFO; whatever else stands at the
// path (a link, a FIFO, a device) is removed and a new file is created. The
// descriptor is blocking and close-on-exec. `replaced` tells whether such an
// entry was removed.
Result<int> open_regular_for_append(const std::filesystem::path& file, bool& replaced);

// Removes whatever is at the path (not a folder) and creates an empty regular
// file there, exclusively, without following links.
Result<int> create_fresh_for_append(const std::filesystem::path& file);

}  // namespace tk::user_files
