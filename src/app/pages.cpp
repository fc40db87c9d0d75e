#include "app/pages.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include "app/res/icons.h"
#include "app/res/templates.h"

Page::Page(QWidget* parent, const platform::DialogTemplate& dialog) : QWidget(parent) {
  controls_ = platform::build_dialog(this, dialog, res::load_icon);
}

QWidget* Page::item(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

QAbstractButton* Page::button(int id) const { return qobject_cast<QAbstractButton*>(item(id)); }
QLabel* Page::label(int id) const { return qobject_cast<QLabel*>(item(id)); }

void Page::bind_button(int id, platform::MessageWindow& window, unsigned msg) {
  QObject::connect(button(id), &QAbstractButton::clicked, this, [&window, msg] { window.send(msg, 0, 0); });
}

CMyISP::CMyISP(QWidget* parent, platform::MessageWindow& window) : Page(parent, res::isp_page()) {
  bind_button(res::IDC_CONNECT, window, app::MSG_CONNECT);
  bind_button(res::IDC_BURN, window, app::MSG_START_DOWNLOAD);
  // The result is shown, not pressed.
  auto* result = qobject_cast<QPushButton*>(item(res::IDC_RESULT));
  result->setFlat(true);
  result->setFocusPolicy(Qt::NoFocus);
  result->setIconSize(result->size() - QSize(6, 6));
  QLabel* text = label(res::IDC_RESULT_TEXT);
  text->setAlignment(Qt::AlignCenter);
  QFont font = text->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + 3);
  text->setFont(font);
  show_result(res::NO_RESULT_LOOK);
}

void CMyISP::show_result(const res::ResultLook& look) {
  auto* result = button(res::IDC_RESULT);
  result->setIcon(res::load_icon(look.icon));
  result->setProperty("vuv_icon", look.icon);
  QLabel* text = label(res::IDC_RESULT_TEXT);
  text->setText(QString::fromUtf8(look.text));
  text->setStyleSheet(QStringLiteral("color: %1").arg(QLatin1String(look.colour)));
}

CMyFuse::CMyFuse(QWidget* parent) : Page(parent, res::fuse_page()) {}

void CMyFuse::show_no_values() {
  for (const platform::ControlTemplate& c : res::fuse_page().controls)
    if (c.kind == platform::ControlKind::Label && c.id != 0) label(c.id)->setText(QString::fromUtf8(c.text));
}

CMyBoot::CMyBoot(QWidget* parent, platform::MessageWindow& window) : Page(parent, res::boot_page()) {
  bind_button(res::IDC_ENABLE_FIRMWARE, window, app::MSG_ENTER_BOOTLOADER);
  bind_button(res::IDC_START_FIRMWARE, window, app::MSG_START_FIRMWARE);
}
