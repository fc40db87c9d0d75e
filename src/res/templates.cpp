#include "res/templates.h"

namespace res {
namespace {
using platform::ControlKind;
using platform::ControlTemplate;
using platform::CF_DISABLED;
using platform::CF_HIDDEN;
using platform::CF_FLAT;
using platform::CF_SECRET;
using platform::CF_CENTER;
using platform::CF_EMPHASIS;
using platform::CF_GROW_RIGHT;
using platform::CF_GROW_DOWN;
using platform::CF_MOVE_RIGHT;
using platform::CF_MOVE_DOWN;

constexpr ControlTemplate about_controls[] = {
    {0, ControlKind::IconButton, "", 14, 14, 21, 20, CF_DISABLED, IDI_ABOUT},
    {0, ControlKind::Label, "QEN-VUV, Version V0.008", 42, 14, 114, 8},
    {0, ControlKind::Label, "20180309", 42, 26, 114, 8},
    // The version of the package this program came in (installer, zip, .deb).
    {0, ControlKind::Label, "Package " VUV_PACKAGE_VERSION, 42, 38, 68, 8},
    {1, ControlKind::PushButton, "确定", 113, 41, 50, 14},
};

constexpr ControlTemplate main_controls[] = {
    // A larger window gives its room to the path and the log.
    {IDC_FILE_GROUP, ControlKind::GroupBox, "仿真文件地址", 0, 2, 395, 25, CF_GROW_RIGHT},
    {IDC_FILE_PATH, ControlKind::Edit, "", 5, 12, 283, 12, CF_GROW_RIGHT},
    {IDC_BROWSE, ControlKind::PushButton, "...", 292, 12, 18, 12, CF_MOVE_RIGHT},
    {IDC_CKSUM, ControlKind::FramedLabel, "CKSUM:", 325, 12, 60, 12, CF_MOVE_RIGHT},
    {IDC_TAB, ControlKind::TabControl, "", 5, 33, 215, 154},
    {IDC_LOG, ControlKind::LogEdit, "", 224, 33, 169, 165, CF_GROW_RIGHT | CF_GROW_DOWN},
    {IDC_PROGRESS, ControlKind::Progress, "", 5, 188, 215, 9},
    // The emulator in use and the loaded file's mode and position; the window fills it in.
    {IDC_STATUS, ControlKind::FramedLabel, "", 0, 199, 395, 14, CF_MOVE_DOWN | CF_GROW_RIGHT},
};

constexpr ControlTemplate isp_controls[] = {
    {0, ControlKind::GroupBox, "", 2, 6, 204, 43},
    {IDC_CONNECT, ControlKind::PushButton, "仿真器连接", 3, 15, 101, 28, 0, IDI_CONNECT},
    {IDC_STATE, ControlKind::IconButton, "", 164, 13, 39, 34, CF_DISABLED, IDI_STATE},
    // Under the connect button, where it is seen; the window shows it at start-up.
    {IDC_BURN, ControlKind::PushButton, "烧录", 3, 56, 101, 28, CF_HIDDEN},
    // Which emulator the burn button writes to; the window fills it in.
    {IDC_EMULATOR_NAME, ControlKind::Label, "", 3, 89, 101, 10},
    // The result sits under the lamp, inside the page's visible part: the lamp only says
    // "connected", the result says how the last chip operation ended.
    // The word beside the icon leaves the reason four lines under them.
    {IDC_RESULT_GROUP, ControlKind::GroupBox, "结果", 108, 50, 98, 86},
    {IDC_RESULT, ControlKind::IconButton, "", 113, 59, 39, 34, CF_FLAT},
    {IDC_RESULT_TEXT, ControlKind::Label, "", 153, 69, 50, 13, CF_CENTER | CF_EMPHASIS},
    // Why: four lines, broken at words, the last shortened when it must be; the whole line is
    // its tooltip and the icon's.
    {IDC_RESULT_REASON, ControlKind::Label, "", 111, 95, 92, 38, CF_CENTER},
    {IDC_CALIBRATION_GROUP, ControlKind::GroupBox, "QEN7705 校准信息", 80, 121, 130, 50, CF_HIDDEN},
    {IDC_FREQUENCY_LABEL, ControlKind::Label, "频    率", 88, 133, 28, 8, CF_HIDDEN},
    {IDC_FREQUENCY, ControlKind::Edit, "", 118, 131, 47, 14, CF_HIDDEN},
    {IDC_BAUD_LABEL, ControlKind::Label, "波特率", 88, 152, 28, 8, CF_HIDDEN},
    {IDC_BAUD, ControlKind::Edit, "", 118, 150, 47, 14, CF_HIDDEN},
};

// "--": no file loaded, or a field the loaded file does not decode.
constexpr ControlTemplate fuse_controls[] = {
    {0, ControlKind::GroupBox, "IO && OTP SIZE ", 7, 7, 197, 27},
    // Ends above the page's lower edge, where the tab control's frame would cut it.
    {0, ControlKind::GroupBox, "CONFIG FUSE", 7, 36, 197, 99},
    {1024, ControlKind::Label, "IO_MODE: --", 13, 19, 52, 11},
    {1025, ControlKind::Label, "OTP_MODE:--", 76, 19, 52, 11},
    {1026, ControlKind::Label, "OTP_KMOD:--", 139, 19, 52, 11},
    {1027, ControlKind::Label, "SMTEN:--", 13, 49, 36, 11},
    {1028, ControlKind::Label, "RDPIN:--", 56, 49, 36, 11},
    {1029, ControlKind::Label, "RESETE:--", 98, 49, 36, 11},
    {1038, ControlKind::Label, "CRYPTEN:--", 140, 49, 45, 11},
    {1039, ControlKind::Label, "PWRT:--", 13, 62, 36, 11},
    {1035, ControlKind::Label, "FINTOSC: --", 82, 62, 57, 11},
    {1023, ControlKind::Label, "WDTEN:--", 13, 76, 57, 11},
    {1030, ControlKind::Label, "WDTPS:--", 82, 76, 57, 11},
    {1031, ControlKind::Label, "LVTEN:--", 13, 90, 57, 11},
    {1032, ControlKind::Label, "LVT: --", 82, 90, 57, 11},
    {1033, ControlKind::Label, "SUTEN:--", 13, 104, 57, 11},
    {1034, ControlKind::Label, "SUT:--", 82, 104, 57, 11},
    {1036, ControlKind::Label, "CRYSTALEN:--", 13, 118, 57, 11},
    {1037, ControlKind::Label, "CRYSTAL: --", 82, 118, 110, 11},
};

constexpr ControlTemplate boot_controls[] = {
    {IDC_ENABLE_FIRMWARE, ControlKind::PushButton, "使能固件更新", 38, 23, 107, 26, 0, IDI_ENABLE_FIRMWARE},
    {IDC_START_FIRMWARE, ControlKind::PushButton, "启动固件更新", 38, 72, 107, 26, 0, IDI_START_FIRMWARE},
};

// Everything above y 132, where the tab control's frame would cut it.
constexpr ControlTemplate production_controls[] = {
    {0, ControlKind::GroupBox, "作业", 2, 2, 208, 37},
    {IDC_JOB_TEXT, ControlKind::Label, "未打开作业", 6, 11, 200, 26},
    {IDC_CONFIRM_LABEL, ControlKind::Label, "校验和后四位", 4, 44, 52, 8},
    {IDC_CONFIRM_DIGITS, ControlKind::Edit, "", 58, 42, 30, 12, CF_DISABLED},
    {IDC_CONFIRM_JOB, ControlKind::PushButton, "确认作业", 92, 41, 66, 14, CF_DISABLED},
    // Read from a step away: one line per emulator.
    {IDC_PRODUCTION_RESULT, ControlKind::Label, "", 4, 58, 204, 36, CF_EMPHASIS},
    {IDC_COUNTERS, ControlKind::Label, "", 4, 95, 204, 18},
    {IDC_PASSWORD_LABEL, ControlKind::Label, "工程师密码", 4, 118, 52, 8},
    {IDC_PASSWORD, ControlKind::Edit, "", 58, 116, 56, 12, CF_DISABLED | CF_SECRET},
    {IDC_LEAVE_OPERATOR, ControlKind::PushButton, "退出操作员模式", 118, 115, 90, 14, CF_DISABLED},
};

// A tab in an item's text sets off its key, which every desktop shows at the menu's right edge.
// The window puts the recent files after the first two items.
constexpr MenuItem system_items[] = {{"打开仿真文件...\tCtrl+O", ID_OPEN_FILE},
                                     {"保存日志...\tCtrl+S", ID_SAVE_LOG},
                                     {"打开作业...", ID_OPEN_JOB},
                                     {"启用声音提示", ID_SOUND_PROMPT},
                                     {"退出\tCtrl+Q", ID_EXIT}};
constexpr MenuItem language_items[] = {{"中文", ID_CHINESE}, {"English", ID_ENGLISH}};
constexpr MenuItem device_items[] = {{"虚拟仿真器", ID_DEVICE}, {"换新芯片", ID_NEW_CHIP}};
constexpr MenuEntry menu_entries[] = {
    {"系统(&S)", 0, system_items},
    {"帮助", ID_HELP, {}},
    {"语言", 0, language_items},
    {"搜索设备", ID_SEARCH_DEVICE, {}},
    {"设备", 0, device_items},
    {"关于", ID_ABOUT, {}},
};

constexpr platform::Shortcut shortcuts[] = {
    {1, ID_HELP}, {0, ID_OPEN_FILE, 'O'}, {0, ID_SAVE_LOG, 'S'}, {0, ID_EXIT, 'Q'}};

const platform::DialogTemplate about_template{100, "关于 QEN-VUV", 170, 62, about_controls};
const platform::DialogTemplate main_template{102, "QEN-VUV (V0.004)", 395, 224, main_controls};
const platform::DialogTemplate isp_template{131, "", 235, 179, isp_controls};
const platform::DialogTemplate fuse_template{132, "", 212, 162, fuse_controls};
const platform::DialogTemplate boot_template{133, "", 317, 184, boot_controls};
const platform::DialogTemplate production_template{134, "", 212, 162, production_controls};
}  // namespace

const platform::DialogTemplate& about_dialog() { return about_template; }
const platform::DialogTemplate& main_dialog() { return main_template; }
const platform::DialogTemplate& isp_page() { return isp_template; }
const platform::DialogTemplate& fuse_page() { return fuse_template; }
const platform::DialogTemplate& boot_page() { return boot_template; }
const platform::DialogTemplate& production_page() { return production_template; }
std::span<const MenuEntry> main_menu() { return menu_entries; }
std::span<const platform::Shortcut> main_shortcuts() { return shortcuts; }

}  // namespace res
