#pragma once
// Qt widgets built from dialog templates, with dialog units following the dialog font.

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QTabBar>
#include <QWidget>

#include <functional>
#include <map>
#include <span>

#include "platform/dialog_template.h"

namespace platform {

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
  void set_tab_text(int index, const QString& text);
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
