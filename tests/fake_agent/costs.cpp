#include "costs.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace fake_agent {

namespace {

// An hour: far beyond any cost worth modelling, and small enough that the
// sums below stay exact in a double.
constexpr double kMaxMs = 3'600'000;

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseNumber(std::string_view text, double& out) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v) || v < 0 || v > kMaxMs) return false;
  out = v;
  return true;
}

}  // namespace

std::string ParseCosts(std::string_view body, Costs& out) {
  Costs c = out;
  while (!body.empty()) {
    const std::size_t semi = body.find(';');
    const std::string_view item = Trim(body.substr(0, semi));
    body = semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string_view key = Trim(item.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : Trim(item.substr(eq + 1));
    double* field = nullptr;
    if (key == "start_ms") {
      field = &c.start_ms;
    } else if (key == "first_token_ms") {
      field = &c.first_token_ms;
    } else if (key == "first_token_ms_per_kb") {
      field = &c.first_token_ms_per_kb;
    } else if (key == "context_ms_per_kb") {
      field = &c.context_ms_per_kb;
    } else {
      return "unknown cost key \"" + std::string(key) + "\"";
    }
    if (!ParseNumber(value, *field)) {
      return "bad value \"" + std::string(value) + "\" for " + std::string(key);
    }
  }
  out = c;
  return {};
}

std::chrono::milliseconds FirstTokenDelay(const Costs& c, std::size_t prompt_bytes,
                                          std::size_t context_bytes) {
  const double ms = c.first_token_ms +
                    c.first_token_ms_per_kb * (static_cast<double>(prompt_bytes) / 1000.0) +
                    c.context_ms_per_kb * (static_cast<double>(context_bytes) / 1000.0);
  return std::chrono::milliseconds(std::llround(ms));
}

const Costs& ProcessCosts() {
  static const Costs costs = [] {
    Costs c;
    const char* body = std::getenv("FAKE_AGENT_COSTS");
    if (!body) return c;
    if (std::string err = ParseCosts(body, c); !err.empty()) {
      std::fprintf(stderr, "fake agent: FAKE_AGENT_COSTS: %s\n", err.c_str());
      std::_Exit(2);
    }
    return c;
  }();
  return costs;
}

void PayStartCost() {
  const double ms = ProcessCosts().start_ms;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::llround(ms)));
}

void PayFirstTokenCost(std::size_t prompt_bytes, std::size_t context_bytes) {
  const auto delay = FirstTokenDelay(ProcessCosts(), prompt_bytes, context_bytes);
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

}  // namespace fake_agent
