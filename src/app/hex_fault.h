#pragma once
// The plain line the window logs under "Error Hex file !!!!": the file, the HEX line and what was
// wrong there, as vuv-image says it ("a.hex:3: reason"), the reason in the chosen language.

#include <string>

#include "image/hex_parser.h"

namespace app {

// "" when the result holds no fault.
std::string hex_fault_line(const std::string& path, const image::HexResult& result);

// reason (the parser's English words) in the chosen language; unknown words stay as they are.
const char* hex_fault_reason(const char* reason);

}  // namespace app
