// Collects the records of the process-wide default logger while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace quorvane::testing {

// Installs a Debug-level logger that appends each line to a string under a mutex, and puts the
// previous logger back when destroyed, so nested instances must end in reverse order.
class CapturedLog {
 public:
  CapturedLog() : previous_(base::DefaultLogger()) {
    base::SetDefaultLogger(std::make_shared<base::Logger>(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          text_ += line;
        },
        base::Level::Debug));
  }
  ~CapturedLog() { base::SetDefaultLogger(previous_); }
  // The logger's callback holds this object's address, so a copy would receive no lines.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::shared_ptr<base::Logger> previous_;
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace quorvane::testing
