#pragma once
// The system beep. Sounds from any thread; the application installs the sound, tests count.

#include <functional>

namespace platform {

enum class Beep { Ok, Error };

void beep(Beep kind);
void set_beep_handler(std::function<void(Beep)> handler);

}  // namespace platform
