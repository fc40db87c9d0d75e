#pragma once
// Where the program and the user's settings live, as the desktop names them.

#include <string>

namespace platform {

// The folder of the running executable, without a trailing separator; "" when unknown.
std::string executable_dir();
// The user's configuration folder for `program` (created when missing); "" when there is none.
std::string user_config_dir(const std::string& program);
// Whether the folder exists and this user may create files in it.
bool folder_writable(const std::string& folder);
// Whether path names a regular file (following links).
bool is_regular_file(const std::string& path);
// path made absolute against the current folder, with "." and ".." taken out.
std::string absolute_path(const std::string& path);

}  // namespace platform
