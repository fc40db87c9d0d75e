// The production job in the window: opening it.

#include "app/main_window.h"

namespace {

constexpr const char* JOB_OPENED = "已打开作业%s: %s 位置%d，工位%s，校验和%s";
constexpr const char* JOB_REFUSED = "作业未采用: %s";

}  // namespace

void DIREDAROvo::open_job(const std::string& path) {
  production::JobLoad loaded = production::load_job(path);
  if (!loaded.ok()) {
    job_.reset();
    job_refusal_ = loaded.error;
    ui_log(*this, JOB_REFUSED, loaded.error.c_str());
    return;
  }
  job_refusal_.clear();
  job_ = std::move(loaded.job);
  ui_log(*this, JOB_OPENED, path.c_str(), job_->mode.c_str(), job_->position, job_->station.c_str(), job_->checksum.c_str());
}
