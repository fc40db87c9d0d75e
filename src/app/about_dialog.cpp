/*
 * Runs the about_dialog template modally through the owner's run_modal.
 */
#include "app/about_dialog.h"

#include "res/templates.h"

void CAboutDlg::DoModal() { owner_.run_modal(res::about_dialog()); }
