#pragma once
// The About box: version and build date, where this run's session log is, closed by its OK
// button.

#include <string>

#include "platform/dialog_window.h"

class CAboutDlg {
public:
  // session_log: the session log's path ("" when the run keeps none).
  CAboutDlg(platform::Dialog& owner, std::string session_log) : owner_(owner), session_log_(std::move(session_log)) {}
  // Shows the box over its owner and returns once it is closed.
  void DoModal();

private:
  platform::Dialog& owner_;
  std::string session_log_;
};
