/*
 * Describes the running process as one JSON line and appends it to a file. AppendRecord gets the
 * line from RecordLine, which takes the arguments from the invocation but reads directory, pid,
 * standard input and environment at the moment of the call. A forked child that appends therefore
 * records its own pid.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fd.h"
#include "base/json.h"

namespace fake_agent {

namespace json = quorvane::base::json;

namespace {

// What standard input is connected to: "null" (/dev/null), "pipe", "tty",
// "file", "closed" or "other".
std::string StdinKind() {
  struct stat st;
  if (::fstat(0, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISCHR(st.st_mode)) {
    struct stat null_st;
    // Equal device numbers mean the null device, whatever path it was opened by.
    if (::stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev) return "null";
    if (::isatty(0)) return "tty";
  }
  return "other";
}

}  // namespace

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::move(fallback);
}

bool WriteText(int fd, std::string_view text) {
  return quorvane::base::WriteAll(fd, text.data(), text.size());
}

std::string RecordLine(const FakeInvocation& inv) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("argv").BeginArray();
  for (const std::string& a : inv.args) w.String(a);
  w.EndArray();
  char cwd[4096];
  w.Key("cwd").String(::getcwd(cwd, sizeof cwd) ? cwd : "");
  w.Key("pid").Int(::getpid());
  w.Key("stdin").String(StdinKind());
  w.Key("env").BeginObject();
  for (const char* name : kRecordedEnv) {
    w.Key(name);
    if (const char* v = std::getenv(name)) {
      w.String(v);
    } else {
      // null marks an unset variable; one set to nothing is written as "".
      w.Null();
    }
  }
  w.EndObject();
  w.EndObject();
  return out;
}

bool AppendRecord(const FakeInvocation& inv) {
  const std::string path = EnvOr("FAKE_AGENT_RECORD");
  // Unset and empty are treated alike: nothing is recorded, and that counts as success.
  if (path.empty()) return true;
  std::string line = RecordLine(inv) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write: with O_APPEND the line lands whole even with other writers.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  // A short write is a failure and is not continued, since the rest could land behind another
  // process's line.
  return ok;
}

}  // namespace fake_agent
