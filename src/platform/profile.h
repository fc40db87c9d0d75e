#pragma once
// Windows-style profile (ini) files: "[section]" lines and "key=value" lines, names compared
// without regard to case, values taken verbatim after trimming (one pair of surrounding
// quotes removed, as the Windows reader does). No escaping of any kind, so a path is stored
// exactly as given. Files are UTF-8; CR LF and LF line ends are both read.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of key in section, or fallback when the file, the section or the key is missing.
std::string read_profile_string(const std::string& path, std::string_view section, std::string_view key,
                                std::string_view fallback);

// Sets key in section, creating the file, the section or the key as needed and keeping every
// other line. The file is replaced atomically. Returns false when it cannot be written.
bool write_profile_string(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value);

}  // namespace platform
