#pragma once
// The plain line the window logs under "Error Hex file !!!!" and the tools print: the file, the
// HEX line and what was wrong there ("a.hex:3: reason"), the reason in the chosen language.

#include <string>

#include "image/hex_parser.h"

namespace image {

// "" when the result holds no fault.
std::string hex_fault_line(const std::string& path, const HexResult& result);

// reason (the parser's English words) in the chosen language; unknown words stay as they are.
const char* hex_fault_reason(const char* reason);

}  // namespace image
