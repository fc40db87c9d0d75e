#pragma once
// The application's icons, drawn at run time so that they scale and need no image files.

#include <QIcon>

namespace res {
QIcon load_icon(int id);
}
