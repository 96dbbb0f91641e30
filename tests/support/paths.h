// Paths of the binaries built with the tests.
#pragma once

namespace quorvane::testing {
inline const char* FakeAgentPath() { return QV_FAKE_AGENT; }
inline const char* ServiceBinaryPath() { return QV_BINARY; }
}  // namespace quorvane::testing
