// Cleans caller-supplied prompt text of the marks that identify the calling
// client and its vendor (billing header fields, product and vendor names, the
// client's self-description, the vendor's web domains) and puts the agent's
// own names in their place.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::sanitize {

// The text after every rewriting rule has run over it, in order. Never fails;
// the result may be empty. Safe to call from any number of tasks at once.
std::string Text(std::string_view text);

}  // namespace quorvane::sanitize
