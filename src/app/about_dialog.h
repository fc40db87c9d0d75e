#pragma once
#include <QDialog>

// The About box: version and build date, closed by its OK button.
class CAboutDlg : public QDialog {
public:
  explicit CAboutDlg(QWidget* parent);
};
