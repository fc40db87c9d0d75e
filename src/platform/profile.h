#pragma once
// Windows-style profile (ini) files: "[section]" lines and "key=value" lines, names compared
// without regard to case, values taken verbatim after trimming (one pair of surrounding
// quotes removed, as the Windows reader does). Files are UTF-8; CR LF and LF line ends are both
// read. Values are stored as given, except that a line break in a value is written as the
// control character DLE (0x10) followed by "M" (CR) or "J" (LF), and DLE itself as DLE "P": a
// value can never add a line to the file and comes back exactly. No Windows file name and no
// value written without this rule holds a DLE, so existing files read as before. A value with a
// blank at either end, or one that is itself quoted, is written inside quotes, so that the
// trimming and quote removal give it back exactly.
//
// Only a regular file of at most MAX_PROFILE_BYTES is read: a pipe could block the reader and a
// device or a huge file could fill its memory. Any other file reads as missing and is never
// replaced by a write.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t MAX_PROFILE_BYTES = 1024 * 1024;

enum class ProfileFile {
  missing,     // nothing at the path (or it cannot be examined)
  usable,      // a regular file within the bound
  not_a_file,  // a folder, pipe, device or socket
  too_large,   // larger than MAX_PROFILE_BYTES
};

// What is at path, by the rules above; never opens anything but a regular file.
ProfileFile check_profile_file(const std::string& path);

// The value of key in section, or fallback when the file, the section or the key is missing or
// the file is not usable.
std::string read_profile_string(const std::string& path, std::string_view section, std::string_view key,
                                std::string_view fallback);

// Sets key in section, creating the file, the section or the key as needed and keeping every
// other line. The file is replaced atomically. Returns false when it cannot be written, when the
// file there is not usable, or when section or key holds a line break (nothing is written then).
bool write_profile_string(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value);

}  // namespace platform
