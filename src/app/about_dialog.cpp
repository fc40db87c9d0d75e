#include "app/about_dialog.h"

#include <QPushButton>

#include "res/icons.h"
#include "res/templates.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  const platform::DialogTemplate& dialog = res::about_dialog();
  auto controls = platform::build_dialog(this, dialog, res::load_icon);
  setWindowTitle(QString::fromUtf8(dialog.caption));
  setFixedSize(size());
  auto* ok = qobject_cast<QPushButton*>(controls.at(1));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
