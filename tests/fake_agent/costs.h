// The time a real agent costs, which the stand-in can take too: starting a
// process, and a time to the first token that grows with what it reads. All
// costs are zero, so the stand-in answers at once, unless $FAKE_AGENT_COSTS
// names them (README.md):
//
//   FAKE_AGENT_COSTS="start_ms=300; first_token_ms_per_kb=20"
//
// Benchmarks use it to compare what the service sends the agent by the time
// a real agent would take to read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace fake_agent {

struct Costs {
  // Once per process: a --print run before any output, an ACP agent before
  // it answers "initialize".
  double start_ms = 0;
  // Every turn, before its first output.
  double first_token_ms = 0;
  // Every turn, per 1,000 bytes of the prompt the turn was sent.
  double first_token_ms_per_kb = 0;
  // ACP turns, per 1,000 bytes the session was sent in its earlier turns
  // (the context a real agent reads again, mostly from its cache, so its
  // rate is its own).
  double context_ms_per_kb = 0;
};

// Reads a body such as "start_ms=300; first_token_ms_per_kb=20" over out
// (items separated by ';', blanks around keys and values dropped, a later
// item overriding an earlier one). Returns an error text for an unknown key
// or a value that is not a number from 0 to 3,600,000; out is then unchanged.
std::string ParseCosts(std::string_view body, Costs& out);

// How long a turn waits before its first output.
std::chrono::milliseconds FirstTokenDelay(const Costs& c, std::size_t prompt_bytes,
                                          std::size_t context_bytes);

// The costs of this process, read from $FAKE_AGENT_COSTS once. A body that
// does not parse ends the process: a message on stderr, exit 2, so that a
// typo does not pass for a free agent.
const Costs& ProcessCosts();

// Sleeps for the start of the process.
void PayStartCost();

// Sleeps for a turn's time to its first token.
void PayFirstTokenCost(std::size_t prompt_bytes, std::size_t context_bytes = 0);

}  // namespace fake_agent
