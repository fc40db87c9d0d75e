/*
 * Builds the widgets of a dialog from a template and places them by units scaled to the font.
 * build_dialog sets the parent's font, measures it and has create_control make a child widget for
 * each template entry; the caller gets the widgets back by id. The tab control is put together
 * from a bare tab bar and a painted frame, and reports selection changes by a signal.
 */
#include "desktop/qt/dialog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QTextOption>

namespace platform {

DialogUnits::DialogUnits(const QFont& font) {
  QFontMetrics metrics(font);
  const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The average letter width, rounded: an alphabet 338 pixels wide gives 13 for a pair of letters,
  // then (13 + 1) / 2 = 7.
  base_x_ = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
  base_y_ = metrics.height();
}

// Four units across make one base width and eight down one base height, fractions cut off: with
// bases 6 and 13, x(50) is 75 and y(14) is 22.
int DialogUnits::x(int units) const { return units * base_x_ / 4; }
int DialogUnits::y(int units) const { return units * base_y_ / 8; }

QRect DialogUnits::rect(int x0, int y0, int width, int height) const {
  return QRect(x(x0), y(y0), x(width), y(height));
}

QFont dialog_font() {
  QFont font = QApplication::font();
  font.setPointSize(8);
  return font;
}

namespace {
QWidget* create_control(QWidget* parent, const ControlTemplate& c, const IconLoader& icons, const DialogUnits& du) {
  const QString text = QString::fromUtf8(c.text ? c.text : "");
  QWidget* widget = nullptr;
  switch (c.kind) {
    case ControlKind::GroupBox: widget = new QGroupBox(text, parent); break;
    case ControlKind::Label: widget = new QLabel(text, parent); break;
    case ControlKind::FramedLabel: {
      auto* label = new QLabel(text, parent);
      label->setFrameStyle(QFrame::Box | QFrame::Plain);
      widget = label;
      break;
    }
    case ControlKind::Edit: {
      auto* edit = new QLineEdit(text, parent);
      if (c.flags & CF_SECRET) edit->setEchoMode(QLineEdit::Password);
      widget = edit;
      break;
    }
    case ControlKind::PushButton:
    case ControlKind::IconButton: {
      auto* button = new QPushButton(c.kind == ControlKind::PushButton ? text : QString(), parent);
      // Qt makes push buttons in a QDialog auto-default, and Enter could then press one.
      button->setAutoDefault(false);
      if (c.icon && icons) {
        button->setIcon(icons(c.icon));
        // 8 pixels less than the shorter side, but at least 16: a 40 by 30 button gets a 22 pixel
        // icon, a 30 by 20 one gets 16.
        int side = std::min(du.y(c.height), du.x(c.width)) - 8;
        button->setIconSize(QSize(std::max(side, 16), std::max(side, 16)));
      }
      widget = button;
      break;
    }
    case ControlKind::TabControl: widget = new TabControl(parent); break;
    case ControlKind::Progress: {
      auto* bar = new QProgressBar(parent);
      bar->setRange(0, 100);
      bar->setValue(0);
      bar->setTextVisible(false);
      widget = bar;
      break;
    }
    case ControlKind::LogEdit: {
      auto* edit = new QPlainTextEdit(parent);
      edit->setReadOnly(true);
      // A long line (a refusal's reason) wraps at the pane's edge and is read whole.
      edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      edit->setUndoRedoEnabled(false);
      edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      widget = edit;
      break;
    }
  }
  // A new kind must set widget in the switch, because it is used from here on without a check.
  widget->setGeometry(du.rect(c.x, c.y, c.width, c.height));
  widget->setEnabled(!(c.flags & CF_DISABLED));
  // An explicit hide keeps the control hidden when its parent is shown later.
  widget->setVisible(!(c.flags & CF_HIDDEN));
  if (c.id) widget->setObjectName(QStringLiteral("control_%1").arg(c.id));
  return widget;
}
}  // namespace

std::map<int, QWidget*> build_dialog(QWidget* parent, const DialogTemplate& dialog, const IconLoader& icons) {
  // Set before DialogUnits measures it, or the sizes would belong to another font.
  parent->setFont(dialog_font());
  DialogUnits du(parent->font());
  std::map<int, QWidget*> controls;
  for (const ControlTemplate& c : dialog.controls) {
    QWidget* widget = create_control(parent, c, icons, du);
    // Controls with id 0 are created but not returned; of two with the same id the later one is.
    // The parent owns the widgets, so the pointers last no longer than it does.
    if (c.id) controls[c.id] = widget;
  }
  parent->resize(du.x(dialog.width), du.y(dialog.height));
  return controls;
}

TabControl::TabControl(QWidget* parent) : QWidget(parent), bar_(new QTabBar(this)) {
  bar_->setDrawBase(false);
  bar_->setExpanding(false);
  connect(bar_, &QTabBar::currentChanged, this, [this](int index) {
    // Qt reports -1 when no tab is left. The first tab added becomes current, so that too emits
    // selection_changed(0).
    if (index >= 0) emit selection_changed(index);
  });
}

int TabControl::add_tab(const QString& text) { return bar_->addTab(text); }
void TabControl::set_tab_text(int index, const QString& text) { bar_->setTabText(index, text); }
int TabControl::current() const { return bar_->currentIndex(); }

void TabControl::select(int index) {
  // Keeps a selection made by the program from coming back as selection_changed.
  QSignalBlocker block(bar_);
  bar_->setCurrentIndex(index);
}

void TabControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  bar_->setGeometry(2, 0, width() - 4, bar_->sizeHint().height());
}

void TabControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionTabWidgetFrame frame;
  frame.initFrom(this);
  // The frame starts under the bar's last pixel row, so the two join: with a bar 24 pixels high
  // its top is at 23.
  frame.rect = rect().adjusted(0, bar_->sizeHint().height() - 1, 0, 0);
  style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

}  // namespace platform
