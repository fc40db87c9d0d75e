#pragma once
// The three tab pages. A page only holds controls; its buttons send the main window's
// messages and the main window's handlers change the controls.

#include <QWidget>

#include <map>

#include "app/res/templates.h"
#include "platform/qt/dialog.h"
#include "app/window_messages.h"
#include "platform/message_window.h"

class QAbstractButton;
class QLabel;

// A child dialog without caption or border, built from its template.
class Page : public QWidget {
public:
  Page(QWidget* parent, const platform::DialogTemplate& dialog);
  QWidget* item(int id) const;
  QAbstractButton* button(int id) const;
  QLabel* label(int id) const;

protected:
  // Clicking button id sends msg to window and waits for its handler.
  void bind_button(int id, platform::MessageWindow& window, unsigned msg);

private:
  std::map<int, QWidget*> controls_;
};

// Emulator page: connect, connection state, and the result of the last chip operation (no
// result yet, pass or fail, told apart by colour, symbol and word); burn and calibration
// controls stay hidden.
class CMyISP : public Page {
public:
  CMyISP(QWidget* parent, platform::MessageWindow& window);
  void show_result(const res::ResultLook& look);
};

// Configuration page: the decoded configuration words, display only.
class CMyFuse : public Page {
public:
  explicit CMyFuse(QWidget* parent);
  // Every label back to its template text, which stands for no value.
  void show_no_values();
};

// Firmware page: enter the bootloader, start the firmware update.
class CMyBoot : public Page {
public:
  CMyBoot(QWidget* parent, platform::MessageWindow& window);
};
