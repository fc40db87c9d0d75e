#pragma once
// Where the program and the user's settings live, as the desktop names them.

#include <cstdio>
#include <filesystem>
#include <string>

namespace platform {

// The folder of the running executable, without a trailing separator; "" when unknown.
std::string executable_dir();
// The user's configuration folder for `program` (created when missing); "" when there is none.
std::string user_config_dir(const std::string& program);
// The user's folder for what `program` keeps of its runs (created when missing): on Windows the
// local application data, elsewhere $XDG_DATA_HOME or ~/.local/share; "" when there is none.
std::string user_data_dir(const std::string& program);
// Whether the folder exists and this user may create files in it.
bool folder_writable(const std::string& folder);
// Whether path names a regular file (following links).
bool is_regular_file(const std::string& path);
// name in folder, joined with the system's separator (a path the user reads: no "\\" beside a "/").
std::string path_in(const std::string& folder, const std::string& name);
// path made absolute against the current folder, with "." and ".." taken out.
std::string absolute_path(const std::string& path);

// Paths are UTF-8 text everywhere above this folder. These hand them to the OS: a path as the
// file-system library takes it (UTF-16 on Windows, where narrow names go through the ANSI code
// page and come out garbled), and back.
std::filesystem::path native_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& path);
// std::fopen for a UTF-8 path.
std::FILE* open_file(const std::string& utf8, const char* mode);
// Puts from in the place of to in one step, replacing an existing to (std::rename refuses to
// on Windows). False, with the OS's reason in *reason, when it could not; to is then unchanged.
bool replace_file(const std::string& from, const std::string& to, std::string* reason = nullptr);

}  // namespace platform
