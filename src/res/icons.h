#pragma once
// Transition: the window code that still draws itself with Qt finds the icons here. The icons
// live in the Qt backend (platform/qt/icons.h); this header goes once nothing in src/app
// includes it.

#include "platform/qt/icons.h"

namespace res {
using platform::load_icon;
}
