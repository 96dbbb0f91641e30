// The tool-call text form the service reads from the agent's answer, and the
// tool-result blocks it writes into the prompt:
//
//   <tool_use name="NAME">\n{json}\n</tool_use>
//   <tool_result tool_use_id="ID"[ is_error="true"]>\nBODY\n</tool_result>
//
// Names and ids are double-quoted as base::Quote writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

// The call block of a "call" directive value "NAME ARGS": NAME up to the
// first space or tab (quoted), ARGS everything after that blank, verbatim ("{}" when
// there is none).
std::string CallBlock(std::string_view name_and_args);

// The BODY of every tool-result block in text, in order. Only an opening tag
// that is followed by a line feed and closed by "\n</tool_result>" counts,
// so prose that merely mentions the tag is no block.
std::vector<std::string> ToolResultBodies(std::string_view text);

// text with every "{result}" replaced by the last of bodies and every
// "{results}" by their number, in one pass (a body holding "{result}" stays
// as it is).
std::string FillResultReply(std::string_view text, const std::vector<std::string>& bodies);

}  // namespace fake_agent
