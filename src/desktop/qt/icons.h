#pragma once
// The application's icons by resource number (res/templates.h), drawn at run time so that they
// scale and need no image files. An unknown number gives an empty (transparent) icon.

#include <QIcon>

namespace platform {
QIcon load_icon(int id);
}
