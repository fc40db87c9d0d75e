#pragma once
// The desktop `vuv` runs on: the Qt backend on Linux, the native one on Windows. Both have the
// same shape (see desktop/qt/qt_desktop.h), so the program's start names only this one.

#ifdef _WIN32
#include "desktop/win32/win32_desktop.h"
namespace platform {
using AppDesktop = Win32Desktop;
}
#else
#include "desktop/qt/qt_desktop.h"
namespace platform {
using AppDesktop = QtDesktop;
}
#endif
