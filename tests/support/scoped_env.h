// An environment change that undoes itself, for every test that changes
// the environment.
#pragma once

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// Sets (or, with nullptr, removes) an environment variable until the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Environment changes made one at a time (by a fixture's SetUp, then by its
// test), all undone, the latest first, by Restore or at the end of the scope.
class ScopedEnvs {
 public:
  ScopedEnvs() = default;
  ~ScopedEnvs() { Restore(); }
  ScopedEnvs(const ScopedEnvs&) = delete;
  ScopedEnvs& operator=(const ScopedEnvs&) = delete;

  void Set(const char* name, const char* value) {
    changes_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void Unset(const char* name) { Set(name, nullptr); }
  void Restore() {
    while (!changes_.empty()) changes_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> changes_;
};

}  // namespace quorvane::testing
