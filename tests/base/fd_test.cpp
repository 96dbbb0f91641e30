#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/signal.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A write that gives up on its stop only while the descriptor takes no more:
// whatever could be written whole is written, whether the stop came before
// or during it, and a reader that goes is a failure, not a stop.
TEST(WriteAllUntilTest, StopsOnlyAWriteThatCannotGoOn) {
  enum class Reader { Drains, Idle, Closes };
  struct Case {
    const char* name;
    std::size_t size;
    bool stopBefore;  // raised before the write starts
    bool stopDuring;  // raised while the write waits for room
    Reader reader;
    WriteOutcome want;
  };
  constexpr std::size_t kMoreThanAPipe = 1u << 20;
  const Case cases[] = {
      {"fits, no stop", 100, false, false, Reader::Idle, WriteOutcome::Written},
      {"fits, already stopped", 100, true, false, Reader::Idle, WriteOutcome::Written},
      {"waits for a reader", kMoreThanAPipe, false, false, Reader::Drains, WriteOutcome::Written},
      {"stopped while full", kMoreThanAPipe, false, true, Reader::Idle, WriteOutcome::Stopped},
      {"already stopped and full", kMoreThanAPipe, true, false, Reader::Idle,
       WriteOutcome::Stopped},
      {"reader gone", kMoreThanAPipe, false, false, Reader::Closes, WriteOutcome::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = MakePipe();
    ASSERT_TRUE(pipe) << pipe.error().message();
    ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
    Signal stop;
    if (c.stopBefore) stop.Raise();
    const std::string data(c.size, 'x');
    std::string got;
    std::thread other([&] {
      switch (c.reader) {
        case Reader::Drains: got = ReadAll(pipe->read.get()); break;
        case Reader::Closes:
          // The outcome is the same in either order; the pause makes the
          // writer's wait for room the usual one.
          std::this_thread::sleep_for(20ms);
          pipe->read.Close();
          break;
        case Reader::Idle:
          if (c.stopDuring) {
            std::this_thread::sleep_for(20ms);
            stop.Raise();
          }
          break;
      }
    });
    const WriteOutcome out = WriteAllUntil(pipe->write.get(), data.data(), data.size(), stop);
    pipe->write.Close();
    other.join();
    EXPECT_EQ(out, c.want);
    if (c.reader == Reader::Drains) {
      EXPECT_EQ(got, data);
    } else if (c.reader == Reader::Idle && c.want == WriteOutcome::Written) {
      EXPECT_EQ(ReadAll(pipe->read.get()), data);
    }
  }
}

}  // namespace
}  // namespace quorvane::base
