#pragma once
// Dialogs built from templates held as data: each control has a number, a kind, a text and a
// place in dialog units. Dialog units follow the dialog font: a horizontal unit is a quarter of
// the font's average character width, a vertical unit an eighth of its height.

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QTabBar>
#include <QWidget>

#include <functional>
#include <map>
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
  Progress,
  LogEdit,        // the multi-line, read-only log pane
};

enum ControlFlags : unsigned {
  CF_NONE = 0,
  CF_HIDDEN = 1u << 0,
  CF_DISABLED = 1u << 1,
};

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

// Converts dialog units to pixels for one font.
class DialogUnits {
public:
  explicit DialogUnits(const QFont& font);
  int x(int units) const;
  int y(int units) const;
  QRect rect(int x, int y, int width, int height) const;
  int base_x() const { return base_x_; }
  int base_y() const { return base_y_; }

private:
  int base_x_;
  int base_y_;
};

// The font every dialog uses: the system's sans-serif face at 8 points.
QFont dialog_font();

using IconLoader = std::function<QIcon(int id)>;

// Creates the template's controls as children of parent and sizes parent to the template.
// Returns the controls by number.
std::map<int, QWidget*> build_dialog(QWidget* parent, const DialogTemplate& dialog, const IconLoader& icons);

// A tab control: the tab headers across the top and the pages, its child windows, below them.
class TabControl : public QWidget {
  Q_OBJECT
public:
  explicit TabControl(QWidget* parent = nullptr);
  int add_tab(const QString& text);
  int current() const;
  void select(int index);
  // Client rectangle (the whole control, as the pages are placed relative to it).
  QRect client_rect() const { return rect(); }

signals:
  // Emitted when the user selects a tab other than the selected one.
  void selection_changed(int index);

protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  QTabBar* bar_;
};

}  // namespace platform
