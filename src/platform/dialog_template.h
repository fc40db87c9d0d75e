#pragma once
// Dialogs and menus held as data, as a resource file holds them: each control has a number, a
// kind, a text and a place in dialog units (a horizontal unit is a quarter of the dialog font's
// average character width, a vertical unit an eighth of its height). Every desktop backend
// builds its windows from these.

#include <span>

namespace platform {

enum class ControlKind {
  GroupBox,
  Label,          // static text
  FramedLabel,    // static text with a border or frame
  Edit,           // single-line edit
  PushButton,     // text, with an icon beside it when the template names one
  IconButton,     // icon only
  TabControl,
  Progress,       // 0 to 100
  LogEdit,        // the multi-line, read-only log pane
};

enum ControlFlags : unsigned {
  CF_NONE = 0,
  CF_HIDDEN = 1u << 0,
  CF_DISABLED = 1u << 1,
  CF_FLAT = 1u << 2,      // a button that shows something and is never pressed: no frame, no focus
  CF_CENTER = 1u << 3,    // text centred
  CF_EMPHASIS = 1u << 4,  // text bold and larger than the dialog font
  // In the main dialog, which the user may make larger than its template (never smaller): the
  // control's right or bottom edge follows the dialog's, or the whole control moves with it.
  CF_GROW_RIGHT = 1u << 5,
  CF_GROW_DOWN = 1u << 6,
  CF_MOVE_RIGHT = 1u << 7,
  CF_MOVE_DOWN = 1u << 8,
  CF_SECRET = 1u << 9,  // an edit whose text is never shown (a password): each character as a dot
};

// A control's place (x, y, width, height, in any unit) in a dialog grown by (dx, dy) beyond its
// template's size, as its flags ask.
struct Place {
  int x, y, width, height;
};
constexpr Place grown_place(Place place, unsigned flags, int dx, int dy) {
  if (flags & CF_MOVE_RIGHT) place.x += dx;
  if (flags & CF_MOVE_DOWN) place.y += dy;
  if (flags & CF_GROW_RIGHT) place.width += dx;
  if (flags & CF_GROW_DOWN) place.height += dy;
  return place;
}

struct ControlTemplate {
  int id;  // 0 for controls that nothing addresses
  ControlKind kind;
  const char* text;  // UTF-8
  int x, y, width, height;
  unsigned flags = CF_NONE;
  int icon = 0;  // icon resource number, 0 for none
};

struct DialogTemplate {
  int id;
  const char* caption;
  int width, height;
  std::span<const ControlTemplate> controls;
};

// A menu: popups hold items; an entry with no items is a command on the bar itself.
struct MenuItem {
  const char* text;  // UTF-8
  int command;
};
struct MenuEntry {
  const char* text;
  int command;  // for a bar command; 0 for a popup
  std::span<const MenuItem> items;
};

}  // namespace platform
