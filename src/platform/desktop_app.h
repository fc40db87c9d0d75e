#pragma once
// The desktop `vuv` runs on: the Qt backend on Linux, the native one on Windows. Both have the
// same shape (see platform/qt/qt_desktop.h), so the program's start names only this one.

#ifdef _WIN32
#include "platform/win32/win32_desktop.h"
namespace platform {
using AppDesktop = Win32Desktop;
}
#else
#include "platform/qt/qt_desktop.h"
namespace platform {
using AppDesktop = QtDesktop;
}
#endif
