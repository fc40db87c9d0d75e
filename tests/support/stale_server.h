#pragma once
// What a vuv-emu killed at a bad moment leaves behind: the file of a local server that nobody
// serves any more (a socket file on POSIX; on Windows a registration file whose pipe is gone,
// as after a crash of the system, since the system removes it with a killed process).

#include <string>

namespace test_support {

// False when it cannot be made.
bool make_stale_server_file(const std::string& path);

}  // namespace test_support
