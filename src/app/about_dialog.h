#pragma once
// The About box: version and build date, closed by its OK button.

#include "platform/dialog_window.h"

class CAboutDlg {
public:
  explicit CAboutDlg(platform::Dialog& owner) : owner_(owner) {}
  // Shows the box over its owner and returns once it is closed.
  void DoModal();

private:
  platform::Dialog& owner_;
};
