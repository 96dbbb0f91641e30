/*
 * Sorts a command line into one of the Command forms and fills in its options. ParseInvocation
 * picks the form from the shape of the arguments, then ParseOptions reads everything before the
 * last argument against the list that form accepts. The command stays Invalid until every check
 * has passed, so an early return only has to leave a reason in error. Other fields may already be
 * filled in by then.
 */
#include "invocation.h"

#include <algorithm>

namespace fake_agent {

namespace {

// Parses the options in args[0, end) into inv; `allowed` lists the options
// the form accepts. Returns false (with inv.error set) on anything else.
bool ParseOptions(FakeInvocation& inv, std::size_t end, const std::vector<std::string>& allowed) {
  const auto& a = inv.args;
  auto needs_value = [&](std::size_t i) {
    // end leaves out the last argument, so in "--print --mode ask" the word "ask" is the prompt
    // and --mode is reported as lacking a value.
    if (i + 1 >= end) {
      inv.error = "option " + a[i] + " needs a value";
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < end; ++i) {
    const std::string& opt = a[i];
    if (std::find(allowed.begin(), allowed.end(), opt) == allowed.end()) {
      inv.error =
          opt.rfind("--", 0) == 0 ? "unknown option " + opt : "unexpected argument \"" + opt + "\"";
      return false;
    }
    if (opt == "--print") {
      // The form itself; nothing to store.
    } else if (opt == "--trust") {
      inv.trust = true;
    } else if (opt == "--stream-partial-output") {
      inv.stream_partial_output = true;
    } else if (opt == "--mode" || opt == "--output-format" || opt == "--workspace" ||
               opt == "--model") {
      if (!needs_value(i)) return false;
      // The next argument is taken as the value even if it looks like an option, and ++i keeps it
      // from being read as one. A repeated option keeps its last value.
      const std::string& v = a[++i];
      if (opt == "--mode") inv.mode = v;
      if (opt == "--output-format") inv.output_format = v;
      if (opt == "--workspace") {
        inv.has_workspace = true;
        inv.workspace = v;
      }
      if (opt == "--model") {
        inv.has_model = true;
        inv.model = v;
      }
    }
  }
  return true;
}

}  // namespace

FakeInvocation ParseInvocation(int argc, char** argv) {
  FakeInvocation inv;
  inv.argc = argc;
  inv.argv = argv;
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
  const auto& a = inv.args;

  if (a.size() == 1 && a[0] == "--version") {
    inv.command = Command::Version;
    return inv;
  }
  if (a.size() == 1 && a[0] == "models") {
    inv.command = Command::Models;
    return inv;
  }
  // With --print present, a final "acp" is prompt text and not the command.
  const bool print = std::find(a.begin(), a.end(), "--print") != a.end();
  if (!print && !a.empty() && a.back() == "acp") {
    if (ParseOptions(inv, a.size() - 1, {"--workspace", "--model"})) inv.command = Command::Acp;
    return inv;
  }
  if (!print) {
    inv.error = a.empty() ? "no command given" : "unknown command line";
    return inv;
  }
  // The prompt is always the last argument, whatever it looks like.
  if (a.back() == "--print") {
    inv.error = "no prompt given";
    return inv;
  }
  // Taken off before the options are parsed, so a prompt such as "--trust" is not mistaken for an
  // option.
  inv.prompt = a.back();
  if (!ParseOptions(inv, a.size() - 1,
                    {"--print", "--mode", "--trust", "--workspace", "--model",
                     "--stream-partial-output", "--output-format"})) {
    return inv;
  }
  // An option that was left out is still an empty string here, which separates "required" from
  // "unsupported".
  if (inv.mode != "ask") {
    inv.error = inv.mode.empty() ? "--mode is required" : "unsupported --mode \"" + inv.mode + "\"";
    return inv;
  }
  if (inv.output_format != "stream-json" && inv.output_format != "text") {
    inv.error = inv.output_format.empty()
                    ? "--output-format is required"
                    : "unsupported --output-format \"" + inv.output_format + "\"";
    return inv;
  }
  if (inv.stream_partial_output && inv.output_format != "stream-json") {
    inv.error = "--stream-partial-output needs --output-format stream-json";
    return inv;
  }
  inv.command = Command::Print;
  return inv;
}

}  // namespace fake_agent
