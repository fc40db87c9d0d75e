#include "app/pages.h"

#include <QAbstractButton>
#include <QLabel>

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
  bind_button(res::IDC_CONNECT, window, platform::MSG_CONNECT);
  bind_button(res::IDC_BURN, window, platform::MSG_START_DOWNLOAD);
}

CMyFuse::CMyFuse(QWidget* parent) : Page(parent, res::fuse_page()) {}

CMyBoot::CMyBoot(QWidget* parent, platform::MessageWindow& window) : Page(parent, res::boot_page()) {
  bind_button(res::IDC_ENABLE_FIRMWARE, window, platform::MSG_ENTER_BOOTLOADER);
  bind_button(res::IDC_START_FIRMWARE, window, platform::MSG_START_FIRMWARE);
}
