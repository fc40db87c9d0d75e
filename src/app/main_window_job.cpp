// The production job in the window: opening it, the operator's confirmation, and operator mode,
// in which the job runs on every emulator through the same loop as vuv-burn's.

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "app/main_window.h"
#include "app/text.h"
#include "app/window_messages.h"
#include "line/emulator_run.h"
#include "records/record_store.h"

namespace {

constexpr const char* JOB_OPENED = "已打开作业%s: %s 位置%d，工位%s，校验和%s";
constexpr const char* JOB_REFUSED = "作业未采用: %s";
constexpr const char* JOB_NONE = "未打开作业";
constexpr const char* JOB_SHOWN = "%s\n%s 位置%d，工位%s\n校验和%s";
constexpr const char* JOB_REFUSED_SHOWN = "作业未采用:\n%s";
constexpr const char* CONFIRM_WRONG = "%s不是作业校验和%s的最后四位，未进入操作员模式";
constexpr const char* CONFIRM_NO_STORE = "作业有序列号却没有记录库，序列号无处预留，未进入操作员模式";
constexpr const char* OPERATOR_ENTERED = "已确认作业%s，进入操作员模式: %zu个仿真器";
constexpr const char* OPERATOR_NO_EMULATOR = "没有找到仿真器，未进入操作员模式";
constexpr const char* PASSWORD_WRONG = "密码不对，仍在操作员模式";
constexpr const char* OPERATOR_LEFT = "已退出操作员模式";
constexpr const char* OPERATOR_REFUSED = "操作员模式下不能这样做，请先退出操作员模式";
constexpr const char* RESULT_BURNED = "%s: 已烧录 %s";
constexpr const char* RESULT_NOT_BLANK = "%s: 不是空片 %s";
constexpr const char* RESULT_FAILED = "%s: 失败 %s %s";
constexpr const char* COUNTERS_LINE = "%s: 通过%lld，失败%lld，良率%.1f%%";
constexpr const char* COUNTERS_JOB = "作业";


// A chip's end as the view and the log show it: the emulator, the result, the serial number and,
// for a failure, why.
std::string chip_text(const std::string& emulator, const session::ChipResult& chip) {
  const session::AttemptRecord& r = chip.record;
  if (r.result == "burned") return text_printf(i18n::tr(RESULT_BURNED), emulator.c_str(), r.serial.c_str());
  if (r.result == "not_blank") return text_printf(i18n::tr(RESULT_NOT_BLANK), emulator.c_str(), r.serial.c_str());
  return text_printf(i18n::tr(RESULT_FAILED), emulator.c_str(), r.serial.c_str(),
                 (chip.report.line.empty() ? r.reason_code : chip.report.line).c_str());
}

}  // namespace

// The job running on the emulators: one worker each, every chip's end carried to the window.
struct DIREDAROvo::OperatorMode {
  line::JobRun run;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<line::Emulator> emulators;
  std::vector<std::thread> workers;
  std::map<std::string, session::ChipResult> last;  // by emulator, on the window's thread
  // Each worker's own, as the window's are touched on its thread only.
  session::ChipMemories memories;
  ~OperatorMode() {
    stop = true;
    for (std::thread& t : workers) t.join();
  }
};

void DIREDAROvo::open_job(const std::string& path) {
  production::JobLoad loaded = production::load_job(path);
  if (!loaded.ok()) {
    job_.reset();
    job_refusal_ = loaded.error;
    ui_log(*this, JOB_REFUSED, loaded.error.c_str());
  } else {
    job_refusal_.clear();
    job_ = std::move(loaded.job);
    ui_log(*this, JOB_OPENED, path.c_str(), job_->mode.c_str(), job_->position, job_->station.c_str(), job_->checksum.c_str());
  }
  show_job();
  show_production();
}

void DIREDAROvo::show_job() {
  platform::Dialog& page = production_->controls();
  if (job_)
    page.set_text(res::IDC_JOB_TEXT, text_printf(i18n::tr(JOB_SHOWN), job_->path.c_str(), job_->mode.c_str(), job_->position,
                                             job_->station.c_str(), job_->checksum.c_str()));
  else if (!job_refusal_.empty())
    page.set_text(res::IDC_JOB_TEXT, text_printf(i18n::tr(JOB_REFUSED_SHOWN), job_refusal_.c_str()));
  else
    page.set_text(res::IDC_JOB_TEXT, i18n::tr(JOB_NONE));
  page.enable(res::IDC_CONFIRM_DIGITS, job_ && !operator_);
  page.enable(res::IDC_CONFIRM_JOB, job_ && !operator_);
  page.enable(res::IDC_PASSWORD, operator_ != nullptr);
  page.enable(res::IDC_LEAVE_OPERATOR, operator_ != nullptr);
}

void DIREDAROvo::show_production() {
  platform::Dialog& page = production_->controls();
  std::string results, counters;
  if (operator_) {
    for (const auto& [emulator, chip] : operator_->last) results += (results.empty() ? "" : "\n") + chip_text(emulator, chip);
    // From the records, so that earlier sessions of the job count too.
    if (!operator_->run.store_path.empty()) {
      records::Store::Opened opened = records::Store::open(operator_->run.store_path);
      if (opened.store) {
        auto line_of = [](const std::string& name, const records::Counters& c) {
          int64_t failed = 0;
          for (const auto& [reason, n] : c.failed) failed += n;
          return text_printf(i18n::tr(COUNTERS_LINE), name.c_str(), static_cast<long long>(c.burned),
                         static_cast<long long>(failed), 100.0 * c.yield());
        };
        for (const records::Counters& c : opened.store->counters(records::By::emulator, operator_->run.name))
          counters += line_of(c.emulator, c) + "\n";
        for (const records::Counters& c : opened.store->counters(records::By::job, operator_->run.name))
          counters += line_of(i18n::tr(COUNTERS_JOB), c);
      }
    }
  }
  page.set_text(res::IDC_PRODUCTION_RESULT, results);
  page.set_text(res::IDC_COUNTERS, counters);
}

void DIREDAROvo::enable_outside_job(bool enabled) {
  dialog_->enable(res::IDC_FILE_PATH, enabled);
  dialog_->enable(res::IDC_BROWSE, enabled);
  isp_->controls().enable(res::IDC_CONNECT, enabled);
  isp_->controls().enable(res::IDC_BURN, enabled && link_active());
  boot_->controls().enable(res::IDC_ENABLE_FIRMWARE, enabled && link_active());
  boot_->controls().enable(res::IDC_START_FIRMWARE, enabled && link_active());
}

bool DIREDAROvo::refused_in_operator_mode(int command) {
  if (!operator_) return false;
  const bool changes = command == res::IDC_BROWSE || command == res::ID_OPEN_FILE || command == res::ID_OPEN_JOB ||
                       command == res::ID_SEARCH_DEVICE || command == res::ID_DEVICE ||
                       (command >= res::ID_EMULATOR_FIRST && command < res::ID_NO_EMULATOR) ||
                       (command >= res::ID_RECENT_FIRST && command < res::ID_RECENT_END);
  if (changes) ui_log(*this, "%s", i18n::tr(OPERATOR_REFUSED));
  return changes;
}

intptr_t DIREDAROvo::confirm_job() {
  if (!job_ || operator_) return 0;
  const std::string typed = production_->controls().text(res::IDC_CONFIRM_DIGITS);
  if (!production::confirms_checksum(*job_, typed)) {
    ui_log(*this, CONFIRM_WRONG, typed.c_str(), job_->checksum.c_str());
    return 0;
  }
  auto mode = std::make_shared<OperatorMode>();
  mode->run.job = *job_;
  mode->run.name = line::job_name(job_->path);
  mode->run.store_path = job_->records_file;
  if (job_->serial.source != production::SerialSource::none && mode->run.store_path.empty()) {
    ui_log(*this, "%s", i18n::tr(CONFIRM_NO_STORE));
    return 0;
  }
  // Every emulator of the window's environment, the one it had connected included.
  const std::vector<usb::DeviceInfo> virtual_devices = usb_env_.virtual_bus->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID);
  for (const usb::DeviceInfo& info : usb_env_.bus->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID)) {
    const bool is_virtual = std::any_of(virtual_devices.begin(), virtual_devices.end(),
                                        [&](const usb::DeviceInfo& d) { return d.path == info.path; });
    std::shared_ptr<usb::DeviceBus> origin = is_virtual ? std::shared_ptr<usb::DeviceBus>(usb_env_.virtual_bus)
                                                        : std::shared_ptr<usb::DeviceBus>(usb_env_.hid_bus);
    if (origin) mode->emulators.push_back({info, origin, usb::emulator_name(info)});
  }
  if (mode->emulators.empty()) {
    ui_log(*this, "%s", i18n::tr(OPERATOR_NO_EMULATOR));
    return 0;
  }
  // The emulators are the job's now: the window lets go of its own link first.
  if (link_active()) link_->OnConnect();
  operator_ = std::move(mode);
  enable_outside_job(false);
  ui_log(*this, OPERATOR_ENTERED, job_->path.c_str(), operator_->emulators.size());
  OperatorMode& m = *operator_;
  for (const line::Emulator& e : m.emulators) {
    session::ChipMemory& memory = m.memories.of(e.name);
    ++m.running;
    m.workers.emplace_back([this, &m, &e, &memory] {
      line::EmulatorEvents events;
      events.say = [this](const std::string& text, bool) { window_->call([this, text] { ui_log(*this, "%s", text.c_str()); }); };
      events.chip = [this, &m, &e](const session::ChipResult& chip) {
        window_->call([this, &m, &e, chip] {
          m.last[e.name] = chip;
          ui_log(*this, "%s", chip_text(e.name, chip).c_str());
          show_production();
        });
      };
      line::run_emulator(m.run, e, memory, options_.timing, true, [&m] { return m.stop.load(); }, events);
      --m.running;
    });
  }
  show_job();
  show_production();
  select_page(3);
  dialog_->select_tab(res::IDC_TAB, 3);
  return 0;
}

intptr_t DIREDAROvo::leave_operator_mode() {
  if (!operator_) return 0;
  platform::Dialog& page = production_->controls();
  const std::string typed = page.text(res::IDC_PASSWORD);
  if (!operator_->run.job.password_hash.empty() && !production::check_password(operator_->run.job, typed)) {
    ui_log(*this, "%s", i18n::tr(PASSWORD_WRONG));
    return 0;
  }
  page.set_text(res::IDC_PASSWORD, "");
  // A burn under way finishes; the workers' calls to this thread are served meanwhile.
  operator_->stop = true;
  while (!loop_.wait_serving_events([this] { return operator_->running == 0; }, 100)) {
  }
  operator_.reset();
  enable_outside_job(true);
  ui_log(*this, "%s", i18n::tr(OPERATOR_LEFT));
  show_job();
  show_production();
  if (!link_active()) link_->OnConnect();
  return 0;
}
