/*
 * Sounds a beep through the installed handler, if any, holding the mutex, so a handler must not
 * call back here.
 */
#include "platform/beep.h"

#include <mutex>

namespace platform {
namespace {
std::mutex mutex;
std::function<void(Beep)> handler;
}  // namespace

void beep(Beep kind) {
  std::lock_guard lock(mutex);
  if (handler) handler(kind);
}

void set_beep_handler(std::function<void(Beep)> h) {
  std::lock_guard lock(mutex);
  handler = std::move(h);
}

}  // namespace platform
