#pragma once
// Windows-style profile (ini) files: "[section]" lines and "key=value" lines, names compared
// without regard to case, values taken verbatim after trimming (one pair of surrounding
// quotes removed, as the Windows reader does). Files are UTF-8; CR LF and LF line ends are both
// read. Values are stored as given, except that a line break in a value is written as the
// control character DLE (0x10) followed by "M" (CR) or "J" (LF), and DLE itself as DLE "P": a
// value can never add a line to the file and comes back exactly. No Windows file name and no
// value written without this rule holds a DLE, so existing files read as before.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of key in section, or fallback when the file, the section or the key is missing.
std::string read_profile_string(const std::string& path, std::string_view section, std::string_view key,
                                std::string_view fallback);

// Sets key in section, creating the file, the section or the key as needed and keeping every
// other line. The file is replaced atomically. Returns false when it cannot be written, or when
// section or key holds a line break (nothing is written then).
bool write_profile_string(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value);

}  // namespace platform
