#pragma once
// The dialog templates, menu and strings of the application, as data.

#include <cstdint>
#include <span>

#include "platform/dialog_template.h"
#include "platform/dialog_window.h"

namespace res {

// Control numbers of the main window (template 102).
enum MainControl : int {
  IDC_FILE_GROUP = 1014,
  IDC_FILE_PATH = 1039,
  IDC_BROWSE = 1030,
  IDC_CKSUM = 1041,
  IDC_TAB = 1008,
  IDC_LOG = 1036,
  IDC_PROGRESS = 1037,
  IDC_STATUS = 1040,
};

// Emulator page (template 131).
enum IspControl : int {
  IDC_CONNECT = 1021,
  IDC_STATE = 1030,
  IDC_RESULT = 1033,
  IDC_RESULT_TEXT = 1044,
  IDC_RESULT_GROUP = 1045,
  IDC_FREQUENCY_LABEL = 1046,
  IDC_BAUD_LABEL = 1047,
  IDC_FREQUENCY = 1031,
  IDC_BAUD = 1032,
  IDC_BURN = 1042,
  IDC_CALIBRATION_GROUP = 1035,
  IDC_EMULATOR_NAME = 1048,  // the emulator in use
  IDC_RESULT_REASON = 1049,  // the last result's reason
};

// Configuration page (template 132): a label for each decoded field, and the crystal label,
// which nothing decodes.
enum FuseControl : int {
  IDC_WDTEN = 1023,
  IDC_IO_MODE = 1024,
  IDC_OTP_MODE = 1025,
  IDC_KMOD = 1026,
  IDC_SMTEN = 1027,
  IDC_RDPIN = 1028,
  IDC_RESETE = 1029,
  IDC_WDTPS = 1030,
  IDC_LVTEN = 1031,
  IDC_LVT = 1032,
  IDC_SUTEN = 1033,
  IDC_SUT = 1034,
  IDC_FINTOSC = 1035,
  IDC_CRYSTALEN = 1036,
  IDC_CRYSTAL = 1037,
  IDC_CRYPTEN = 1038,
  IDC_PWRT = 1039,
};

// Firmware page (template 133).
enum BootControl : int {
  IDC_ENABLE_FIRMWARE = 1027,
  IDC_START_FIRMWARE = 1026,
};

// Production page (template 134): the job, the operator's confirmation, the last results and the
// counters, and the engineer's way out of operator mode.
enum ProductionControl : int {
  IDC_JOB_TEXT = 1050,          // the job's file, mode and position, station and checksum
  IDC_CONFIRM_LABEL = 1051,
  IDC_CONFIRM_DIGITS = 1052,    // the checksum's last four digits, as the operator types them
  IDC_CONFIRM_JOB = 1053,
  IDC_PRODUCTION_RESULT = 1054, // each emulator's last chip, one line each
  IDC_COUNTERS = 1055,
  IDC_PASSWORD_LABEL = 1056,
  IDC_PASSWORD = 1057,
  IDC_LEAVE_OPERATOR = 1058,
};

enum Icon : int {
  IDI_APP = 127,
  IDI_CONNECT = 135,
  IDI_STATE = 139,
  IDI_ABOUT = 145,
  IDI_FAIL = 146,
  IDI_PASS = 147,
  IDI_ENABLE_FIRMWARE = 148,
  IDI_START_FIRMWARE = 149,
  IDI_NO_RESULT = 150,
};

enum Command : int {
  ID_SOUND_PROMPT = 32771,
  ID_CHINESE = 32773,
  ID_ENGLISH = 32774,
  ID_EXIT = 32775,
  ID_HELP = 32776,
  ID_SEARCH_DEVICE = 32777,
  ID_ABOUT = 32782,
  ID_SAVE_LOG = 32783,
  ID_OPEN_FILE = 32784,  // as the "..." button
  ID_DEVICE = 65535,     // the in-process virtual emulator, plugged in or out
  ID_NEW_CHIP = 32785,   // a fresh chip in the in-process virtual emulator's socket
  ID_OPEN_JOB = 32786,   // a production job file
  // The emulators menu: one item per emulator present, numbered from here.
  ID_EMULATOR_FIRST = 32800,
  ID_NO_EMULATOR = ID_EMULATOR_FIRST + 64,
  // The system menu's recent emulation files, newest first.
  ID_RECENT_FIRST = ID_NO_EMULATOR + 1,
  ID_RECENT_END = ID_RECENT_FIRST + 8,
};

const platform::DialogTemplate& about_dialog();      // 100
const platform::DialogTemplate& main_dialog();       // 102
const platform::DialogTemplate& isp_page();          // 131
const platform::DialogTemplate& fuse_page();         // 132
const platform::DialogTemplate& boot_page();         // 133
const platform::DialogTemplate& production_page();   // 134

// Menu 130.
using platform::MenuEntry;
using platform::MenuItem;
std::span<const MenuEntry> main_menu();
// The main window's keys: F1 the user guide, Ctrl+O open, Ctrl+S save the log, Ctrl+Q quit.
std::span<const platform::Shortcut> main_shortcuts();

inline constexpr const char* CAPTION = "VUV(V0.008)";
inline constexpr const char* ABOUT_MENU_TEXT = "&About DOVERE...";                    // string 101
inline constexpr const char* SOCKETS_FAILED = "Windows sockets initialization failed.";  // string 103
inline constexpr const char* TAB_TEXTS[4] = {"仿真器", "配置字", "固件更新", "生产"};
inline constexpr const char* SAVE_LOG_TEXT = "保存日志...";
// The buttons of the program's message boxes, in its own language (the system's boxes would
// label them in the system's).
inline constexpr const char* YES_TEXT = "是(&Y)";
inline constexpr const char* NO_TEXT = "否(&N)";
inline constexpr const char* OK_TEXT = "确定";
// The "..." dialog's choices, in the form every backend reads: "name (pattern pattern)" pairs
// joined by ";;". Upper case too: a file system that tells case apart lists "A.HEX" only so.
inline constexpr const char* EMULATION_FILE_FILTER = "HEX文件 (*.hex *.HEX);;BIN文件 (*.bin *.BIN);;所有文件 (*)";
inline constexpr const char* JOB_FILE_FILTER = "作业文件 (*.json *.JSON);;所有文件 (*)";

// The configuration page's texts stand for no value until a file is loaded (the template holds
// them); label 1037 shows this once one is, as nothing decodes it.
inline constexpr const char* CRYSTAL_TEXT = "CRYSTAL: High Speed";

// The emulator page's result: icon and text for no result yet, pass and fail.
struct ResultLook {
  int icon;
  const char* text;
  uint32_t colour;  // of the text, 0xRRGGBB
};
inline constexpr ResultLook NO_RESULT_LOOK{IDI_NO_RESULT, "尚无结果", 0x707070};
inline constexpr ResultLook PASS_LOOK{IDI_PASS, "通过", 0x108020};
inline constexpr ResultLook FAIL_LOOK{IDI_FAIL, "失败", 0xc01010};

}  // namespace res
