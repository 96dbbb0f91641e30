/*
 * Checks how log lines are formatted, filtered and delivered, and how strings are quoted. The
 * format tests call Logger::FormatRecord, whose result carries no time and can be compared
 * exactly. Tests of whole lines give a Logger a sink that collects them, or point descriptor 2 at
 * a temporary file, and match the changing time with a regular expression. The time zone,
 * descriptor 2 and the default logger belong to the whole process, so a test that changes one must
 * put it back before it ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "support/scoped_env.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(LogFormatTest, QuotesStringsOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain word", "CLI", "CLI"},
      {"empty", "", R"("")"},
      {"space", "Starting quorvane", R"("Starting quorvane")"},
      {"equals sign", "a=b", R"("a=b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"lone quote", R"(")", R"("\"")"},
      {"backslash alone stays bare", R"(C:\dir)", R"(C:\dir)"},
      {"backslash escaped once quoted", R"(a\ b)", R"("a\\ b")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"tab and carriage return", "a\tb\r", R"("a\tb\r")"},
      {"other controls", std::string("\x01\x1b\x7f\a\b\f\v", 7), R"("\x01\x1b\x7f\a\b\f\v")"},
      {"NUL byte", std::string("a\0b", 3), R"("a\x00b")"},
      {"unicode letters stay bare", "h\xC3\xA9llo\xE6\x97\xA5\xE6\x9C\xAC",
       "h\xC3\xA9llo\xE6\x97\xA5\xE6\x9C\xAC"},
      {"emoji stays bare", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u3000")"},
      {"zero width space", "a\xE2\x80\x8B", R"("a\u200b")"},
      {"byte order mark", "\xEF\xBB\xBFx", R"("\ufeffx")"},
      {"tag character above the BMP", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"invalid byte", "ab\xFF", R"("ab\xff")"},
      {"truncated sequence", "\xE6\x97", R"("\xe6\x97")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"punctuation stays bare", "/v1/chat/completions?x,y:z", "/v1/chat/completions?x,y:z"},
  };
  // The same text serves as value, message and key, because one quoting rule has to hold in all
  // three places.
  for (const Case& c : cases) {
    EXPECT_EQ(Logger::FormatRecord(Level::Info, "m", {{"k", c.value}}),
              "level=INFO msg=m k=" + c.want)
        << c.name;
    EXPECT_EQ(Logger::FormatRecord(Level::Info, c.value, {}), "level=INFO msg=" + c.want) << c.name;
    EXPECT_EQ(Logger::FormatRecord(Level::Info, "m", {{c.value, 1}}),
              "level=INFO msg=m " + c.want + "=1")
        << c.name;
  }
}

TEST(LogFormatTest, WritesEachValueKindInItsOwnForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Attr attr;
    std::string want;
  };
  // Doubles switch to an exponent sooner than in JSON output, and the exponent has at least two
  // digits: 123456 stays plain, 1e6 becomes 1e+06, and 0.00001 becomes 1e-05. Integers are written
  // in plain digits. A wrapped error is quoted because joining its parts brings in blanks.
  const Case cases[] = {
      {"int", {"port", 8976}, "port=8976"},
      {"negative int64", {"n", std::int64_t{-42}}, "n=-42"},
      {"uint64", {"n", std::uint64_t{7}}, "n=7"},
      {"true", {"ok", true}, "ok=true"},
      {"false", {"ok", false}, "ok=false"},
      {"fraction", {"f", 1.5}, "f=1.5"},
      {"whole double", {"f", 3.0}, "f=3"},
      {"zero double", {"f", 0.0}, "f=0"},
      {"negative fraction", {"f", -2.25}, "f=-2.25"},
      {"largest fixed", {"f", 123456.0}, "f=123456"},
      {"million", {"f", 1e6}, "f=1e+06"},
      {"long mantissa", {"f", 123456789.0}, "f=1.23456789e+08"},
      {"big exponent", {"f", 1e100}, "f=1e+100"},
      {"small fixed", {"f", 0.0001}, "f=0.0001"},
      {"small exponent", {"f", 0.00001}, "f=1e-05"},
      {"shortest round trip", {"f", 0.1}, "f=0.1"},
      {"nan", {"f", std::nan("")}, "f=NaN"},
      {"inf", {"f", inf}, "f=+Inf"},
      {"minus inf", {"f", -inf}, "f=-Inf"},
      {"duration", {"elapsed", Duration(1250ms)}, "elapsed=1.25s"},
      {"micro duration", {"elapsed", Duration(1500ns)}, "elapsed=1.5\xC2\xB5s"},
      {"error message",
       {"err", Error::Wrap("load config", Error::New("bad thing"))},
       R"(err="load config: bad thing")"},
      {"one-word error", {"err", Error::New("EOF")}, "err=EOF"},
      {"string view", {"s", std::string_view("x y")}, R"(s="x y")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Logger::FormatRecord(Level::Info, "m", {c.attr}), "level=INFO msg=m " + c.want)
        << c.name;
  }
}

TEST(LogFormatTest, KeepsAttributeOrderAndNamesLevels) {
  EXPECT_EQ(Logger::FormatRecord(Level::Info, "Starting quorvane",
                                 {{"port", 8976}, {"mode", "CLI"}, {"chat_only_workspace", true}}),
            R"(level=INFO msg="Starting quorvane" port=8976 mode=CLI chat_only_workspace=true)");
  EXPECT_EQ(Logger::FormatRecord(Level::Debug, "x", {}), "level=DEBUG msg=x");
  EXPECT_EQ(Logger::FormatRecord(Level::Warn, "x", {}), "level=WARN msg=x");
  EXPECT_EQ(Logger::FormatRecord(Level::Error, "x", {}), "level=ERROR msg=x");
  // A level between the named ones is written as a name plus the distance from it. INFO+2 for 2
  // and DEBUG-4 for -8 put Info at 0 and Debug at -4.
  EXPECT_EQ(Logger::FormatRecord(static_cast<Level>(2), "x", {}), "level=INFO+2 msg=x");
  EXPECT_EQ(Logger::FormatRecord(static_cast<Level>(-8), "x", {}), "level=DEBUG-4 msg=x");
}

// Describes one complete line including its newline. The dot does not match a newline, so with
// regex_match two lines delivered together would fail. The static object is compiled once.
const std::regex& LineRegex() {
  static const std::regex re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=[A-Z]+ msg=.*\n)");
  return re;
}

TEST(LogTest, FiltersBelowTheMinimumLevel) {
  struct Case {
    Level min;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // The sink copies the view, so the collected lines do not depend on the logger's own buffer.
    Logger log([&](std::string_view l) { lines.emplace_back(l); }, c.min);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    // Stops the test on a wrong count, since the loop below uses the same index for both vectors.
    ASSERT_EQ(lines.size(), c.want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], LineRegex())) << lines[i];
      EXPECT_NE(lines[i].find(" level=" + c.want[i] + " "), std::string::npos) << lines[i];
    }
    EXPECT_EQ(log.Enabled(Level::Debug), c.min == Level::Debug);
  }
}

TEST(LogTest, LineIsTimeThenRecordThenNewline) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
  log.Info("Cursor CLI OK");
  log.Warn("stream bridge error", {{"error", Error::New("exit status 1")}});
  ASSERT_EQ(lines.size(), 2u);
  // Skips the time, which differs from run to run, and captures the rest without the newline. The
  // match results point into the matched line, so that line must stay unchanged while m is read.
  const std::regex head(R"(time=\S+ (.*)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, head));
  EXPECT_EQ(m[1], "level=INFO msg=\"Cursor CLI OK\"");
  ASSERT_TRUE(std::regex_match(lines[1], m, head));
  EXPECT_EQ(m[1], "level=WARN msg=\"stream bridge error\" error=\"exit status 1\"");
}

// Sets TZ for a test, and the C library's idea of local time with it.
class ScopedTZ {
 public:
  // TZ has to be set before tzset, which reads it from the environment.
  explicit ScopedTZ(const char* tz) : tz_(std::in_place, "TZ", tz) { ::tzset(); }
  // Members are destroyed only after the destructor body. Without the explicit reset, tzset would
  // run while the test's zone was still in force and the C library would keep it.
  ~ScopedTZ() {
    tz_.reset();
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // An optional, so that the destructor can end the setting early instead of leaving it to the
  // automatic member destruction.
  std::optional<quorvane::testing::ScopedEnv> tz_;
};

TEST(LogTest, TimeIsLocalRFC3339WithMillisecondsAndNumericOffset) {
  // 2026-12-22T00:02:03.456Z
  const auto t = std::chrono::system_clock::time_point(1797897723456ms);
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed
  // offset: XYZ+5:30 yields -05:30, and 00:02:03 becomes 18:32:03 on the day before.
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings, so the test needs no time zone database.
  const Case cases[] = {
      {"UTC0", "2026-12-22T00:02:03.456+00:00"},
      {"CET-1", "2026-12-22T01:02:03.456+01:00"},
      {"XYZ+5:30", "2026-12-21T18:32:03.456-05:30"},
      {"ABC-13:45", "2026-12-22T13:47:03.456+13:45"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLogTime(t), c.want) << c.tz;
  }
  ScopedTZ tz("UTC0");
  // Seven milliseconds must be padded to 007.
  EXPECT_EQ(FormatLogTime(std::chrono::system_clock::time_point(1797897723000ms + 7ms)),
            "2026-12-22T00:02:03.007+00:00");
  // Before 1970 the split into seconds and milliseconds has to round down: -1 ms is second -1 plus
  // 999 ms. Rounding towards zero would give second 0 and a negative fraction.
  EXPECT_EQ(FormatLogTime(std::chrono::system_clock::time_point(-1ms)),
            "1969-12-31T23:59:59.999+00:00");
}

TEST(LogTest, ConcurrentRecordsStayWholeLines) {
  // The sink has no lock of its own: the logger must hand it one line at a time.
  std::string out;
  // A plain int, like the unguarded string above, so overlapping sink calls could lose counts or
  // garble the text.
  int calls = 0;
  Logger log(
      [&](std::string_view l) {
        out.append(l);
        ++calls;
      },
      Level::Info);
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; log outlives the threads, which
    // are joined below.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log.Info("tick tock", {{"thread", t}, {"i", i}, {"text", "some words here"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, kThreads * kPerThread);
  std::istringstream in(out);
  std::string line;
  const std::regex re(
      R"(time=\S+ level=INFO msg="tick tock" thread=(\d) i=(\d+) text="some words here")");
  // Holds the next i expected from each thread. Lines of different threads may mix freely, but
  // within one thread i has to run 0, 1, 2 without gaps.
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    const int t = std::stoi(m[1]);
    // Records of one thread keep their order.
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++);
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

TEST(LogTest, StderrLoggerWritesLinesToDescriptorTwo) {
  // A writable array, because mkstemp replaces the X characters with the name it chose. The file
  // is unlinked at once and lives on through its descriptor.
  char path[] = "/tmp/qv-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // Keeps the real standard error so that it can be put back before the checks, whose failures
  // would otherwise end up in the temporary file.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fd, STDERR_FILENO);
  auto log = Logger::Stderr(Level::Info);
  log->Debug("hidden");
  log->Info("shown", {{"a", 1}});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string got(256, '\0');
  // Reads from offset 0 explicitly: the duplicated descriptor shares its file position with fd, so
  // the logger's write has moved it to the end.
  const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
  ::close(fd);
  // Must come before the resize, where a negative result would turn into an enormous size.
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(time=\S+ level=INFO msg=shown a=1\n)"))) << got;
}

TEST(LogTest, DefaultLoggerIsReplaceable) {
  auto first = DefaultLogger();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(DefaultLogger(), first);
  EXPECT_TRUE(first->Enabled(Level::Info));
  EXPECT_FALSE(first->Enabled(Level::Debug));

  // The new logger's sink refers to this local vector, so the first logger has to be restored
  // before the function returns. That happens ahead of the ASSERT on the count, which may leave
  // the test early.
  std::vector<std::string> lines;
  auto mine =
      std::make_shared<Logger>([&](std::string_view l) { lines.emplace_back(l); }, Level::Debug);
  SetDefaultLogger(mine);
  EXPECT_EQ(DefaultLogger(), mine);
  DefaultLogger()->Debug("through the default");
  SetDefaultLogger(first);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"through the default\""), std::string::npos);
}

TEST(QuoteTest, EscapesLikeAGoStringLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Quote adds quotes even where the log format would leave a word bare. A genuine U+FFFD is kept
  // as it is, while f4 90 80 80, which lies beyond the last code point, is escaped byte by byte.
  // Code points above ffff take eight digits, as in \U000f0000.
  const Case cases[] = {
      {"", R"("")"},
      {"toolu_01", R"("toolu_01")"},
      {"a b", R"("a b")"},
      {R"(q"\)", R"("q\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xC2\xA0\xE2\x80\xA8", R"("\u00a0\u2028")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace quorvane::base
