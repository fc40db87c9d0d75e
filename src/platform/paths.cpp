/*
 * Converts between UTF-8 strings and filesystem paths, finds the program's own, config and data
 * folders, and does a few file jobs, with separate Windows and POSIX bodies for what differs. On
 * Windows, names go through native_path to reach the wide-character calls, and utf8_path turns
 * results back. Nothing is cached, so each call asks the system again. Failed folder lookups give
 * an empty string, which callers must check before building a path on it.
 */
#include "platform/paths.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/system_error.h"

namespace platform {

namespace fs = std::filesystem;

// The char8_t string tells fs::path that the bytes are UTF-8; from a plain std::string, Windows
// would decode them in the process's code page and garble non-ASCII names.
fs::path native_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32

std::string executable_dir() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
    if (n == 0) return {};
    // A truncated name returns the buffer's full size, so only a smaller n is a whole path. With
    // 260 characters, n == 260 means retry with 520.
    if (n < name.size()) {
      name.resize(n);
      return utf8_path(fs::path(name).parent_path());
    }
    name.resize(name.size() * 2);
  }
}

namespace {
std::string known_folder_dir(REFKNOWNFOLDERID known, const std::string& program) {
  PWSTR base_name = nullptr;
  fs::path base;
  if (SHGetKnownFolderPath(known, KF_FLAG_CREATE, nullptr, &base_name) == S_OK) base = base_name;
  // Needed whether or not the lookup succeeded; a null pointer is accepted.
  CoTaskMemFree(base_name);
  if (base.empty()) return {};
  const fs::path folder = base / native_path(program);
  std::error_code error;
  fs::create_directories(folder, error);
  // Creation errors are ignored because this test decides: a folder that already exists counts, a
  // plain file of that name does not.
  return fs::is_directory(folder, error) ? utf8_path(folder) : std::string();
}
}  // namespace

std::string user_config_dir(const std::string& program) { return known_folder_dir(FOLDERID_RoamingAppData, program); }
std::string user_data_dir(const std::string& program) { return known_folder_dir(FOLDERID_LocalAppData, program); }

// Whether a file can be made there, found by making one: the folder's access list decides on
// Windows, and Program Files refuses ordinary users even when no attribute says so.
bool folder_writable(const std::string& folder) {
  std::error_code error;
  const fs::path dir = native_path(folder);
  if (!fs::is_directory(dir, error)) return false;
  const fs::path probe = dir / (L"vuv-write-check-" + std::to_wstring(GetCurrentProcessId()) + L".tmp");
  // CREATE_NEW refuses an existing name, so the probe cannot overwrite a file; closing its only
  // handle deletes it.
  const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::FILE* open_file(const std::string& utf8, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(native_path(utf8).c_str(), wide_mode.c_str());
}

bool replace_file(const std::string& from, const std::string& to, std::string* reason) {
  // Without a copy flag, a move to another volume fails instead of becoming a slow, interruptible
  // copy.
  if (MoveFileExW(native_path(from).c_str(), native_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  if (reason) *reason = system_error_text(int(GetLastError()));
  return false;
}

#else

std::string executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}

namespace {
// $variable when it is an absolute path, else ~/home_part.
std::string xdg_dir(const char* variable, const char* home_part, const std::string& program) {
  fs::path base;
  // A relative value is ignored. With XDG_CONFIG_HOME=cfg and HOME=/home/me, the base is
  // /home/me/.config.
  if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / home_part;
  } else {
    return {};
  }
  const fs::path folder = base / program;
  std::error_code error;
  fs::create_directories(folder, error);
  return fs::is_directory(folder, error) ? folder.string() : std::string();
}
}  // namespace

std::string user_config_dir(const std::string& program) { return xdg_dir("XDG_CONFIG_HOME", ".config", program); }
std::string user_data_dir(const std::string& program) { return xdg_dir("XDG_DATA_HOME", ".local/share", program); }

bool folder_writable(const std::string& folder) {
  std::error_code error;
  return fs::is_directory(folder, error) && ::access(folder.c_str(), W_OK) == 0;
}

std::FILE* open_file(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }

bool replace_file(const std::string& from, const std::string& to, std::string* reason) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (reason) *reason = errno_text(errno);
  return false;
}

#endif

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(native_path(path), error);
}

std::string path_in(const std::string& folder, const std::string& name) {
  // Also keeps back() below from running on an empty string, which is undefined.
  if (folder.empty()) return name;
  const char separator = char(fs::path::preferred_separator);
  // On Windows either slash counts as an ending: "a/" and "b" give "a/b", while "a" and "b" give
  // "a\b".
  return folder.back() == separator || folder.back() == '/' ? folder + name : folder + separator + name;
}

std::string absolute_path(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(native_path(path), error);
  // Normalizing works on the text alone, so the file need not exist and links are not followed:
  // /a/link/../b becomes /a/b wherever link points.
  return error ? path : utf8_path(absolute.lexically_normal());
}

}  // namespace platform
