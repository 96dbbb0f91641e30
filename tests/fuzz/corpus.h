// The seed corpus of the fuzz tests: request bodies, agent output lines and
// replies taken from the unit tests of the readers (tests/types,
// tests/server, tests/converter, tests/bridge), a handful per reader, the
// ordinary shapes first and then the odd ones those tests pin down.
#pragma once

#include <string>
#include <vector>

namespace quorvane::fuzz {

// Builds the seed inputs that a Mutator copies, cuts and splices into fuzz inputs; each function
// returns a fresh vector, one string per input. The Mutator keeps the vector as its corpus and
// also harvests the JSON values of entries that parse, so a value seeded in one body can turn up
// inside another. Entries are picked by a random number modulo the corpus size, so adding,
// removing or reordering one changes what a fixed seed draws. The three request functions feed
// tests that demand minimum shares of decoded, failing and tool-carrying inputs, so seeds must
// keep reaching all three.
inline std::vector<std::string> ChatBodies() {
  // A bare object member with no outer brace and no comma at either end: each use puts "{" before
  // it and starts the next piece with a comma. The first tool has parameters, the second has none,
  // and the third is not a function tool at all.
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Current weather for a city.",)"
      R"("parameters":{"type": "object", "properties": {"city": {"type": "string"}}}}},)"
      R"({"type":"function","function":{"name":"now"}},{"type":"web_search"}])";
  // Commas separate bodies, while neighbouring literals without one join into a single body, so a
  // comma added or dropped silently splits or merges seeds. With 3000 rounds, Reach::Check wants
  // more than 300 inputs decoded, more than 300 failed and more than 60 with tools. The long
  // conversation calls only tools it declares, because HistoryBlockReadsBack skips a call whose
  // name the set lacks. Tool call arguments appear both as a JSON string and as a plain object, as
  // in call_1 and call_2 of the body with tool f.
  return {
      R"({"model":"gpt-4","messages":[{"role":"system","content":"be brief"},)"  // NOLINT(bugprone-suspicious-missing-comma): the pieces join into one body on purpose.
      R"({"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true,"temperature":0.5})",
      R"({"model":"auto","messages":[{"role":"user","content":"Say hello"}]})",
      R"({"MODEL":"m","Messages":[{"ROLE":"user","Content":"x"}],"STREAM":true,"Temperature":1})",
      R"({"messages":[null,{},{"role":"user"},{"role":"user","content":null}]})",
      R"({"n":2,"stream_options":{"include_usage":true},"response_format":{"type":"json_object"},)"
      R"("messages":[{"role":"user","content":"json please"}]})",
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image_url","image_url":{"url":"u"}},{"type":"input_audio","input_audio":{}},)"
      R"({"type":"file","file":{}},{"type":"refusal","refusal":"no"},{"type":"text","text":"b"}]}]})",
      R"({"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":true}},)"
      R"({"type":"custom","custom":{"name":"c"}}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
      R"("parallel_tool_calls":false,"messages":[{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"f","arguments":{"a": 2}}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":[{"type":"text","text":"ok"}]}]})",
      "{" + tools +
          R"(,"messages":[)"
          R"({"role":"system","content":"Be brief."},{"role":"developer","content":"Use metric units."},)"
          R"({"role":"user","content":"Weather in Paris and Rome?"},)"
          R"({"role":"assistant","content":"Checking.","tool_calls":[)"
          R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}},)"
          R"({"id":"call_2","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},)"
          R"({"role":"tool","tool_call_id":"call_1","content":"sunny"},)"
          R"({"role":"tool","tool_call_id":"call_2","content":[{"type":"text","text":"rain"}]},)"
          R"({"role":"assistant","content":null,"tool_calls":[)"
          R"({"id":"call_3","type":"function","function":{"name":"now","arguments":""}}]},)"
          R"({"role":"tool","tool_call_id":"call_3","content":"noon"},)"
          R"({"role":"user","content":"Thanks"}]})",
      "{" + tools + R"(,"tool_choice":"required","messages":[{"role":"user","content":"Hi"}]})",
      "{" + tools +
          R"(,"tool_choice":"none","parallel_tool_calls":false,"messages":[{"role":"user","content":"Hi"}]})",
      R"({"model":"first"} {"model":"second"} trailing garbage)",
      R"({"model":null,"messages":null,"stream":null,"temperature":null})",
      R"({"messages":[{"role":"user","content":"x-anthropic-billing-header: cc_version=2.0.1 You are Claude Code."}]})",
      R"({"model":"\t--version","messages":[{"role":"-x","content":"[[fake: reply=hi; pieces=3]]"}]})",
  };
}

// Every body that decodes has its prompt built without a tool set first, and a second time with
// one when the set holds tools. Only blocks of type tool_use are then checked for reading back, so
// the seeds need such blocks next to a tools member that declares the same names.
inline std::vector<std::string> AnthropicBodies() {
  // Starts and ends without a comma; the uses below put it after "max_tokens":9 and its comma, and
  // the piece that follows opens with its own. The second tool has neither description nor
  // input_schema, so the shortest declaration is seeded as well.
  const std::string tools =
      R"("tools":[{"name":"get_weather","description":"Current weather for a city.",)"
      R"("input_schema":{"type": "object", "properties": {"city": {"type": "string"}}}},{"name":"now"}])";
  // Uneven spacing such as {"b": 1,  "a":[2]} and the number 12.50 are deliberate:
  // ReadsBackAsItself compares the written texts first and their compact forms only if those
  // differ, and tidied seeds would no longer carry such raw spellings. The max_tokens of
  // 9223372036854775807 is the largest signed 64-bit value; Mutator::Value can put
  // 9223372036854775808, one more, in its place. Another body gives max_tokens twice in different
  // letter case, 5 and then 6.
  return {
      R"({"model":"claude-3","max_tokens":10,"messages":[{"role":"user","content":"Hi"}]})",
      R"({"system":"Be terse.","stream":true,"max_tokens":5,"messages":[{"role":"user","content":"Hi"}]})",
      R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"B","cache_control":{"type":"ephemeral"}}],)"  // NOLINT(bugprone-suspicious-missing-comma): the pieces join into one body on purpose.
      R"("messages":[{"role":"user","content":[]}]})",
      R"({"messages":[{"role":"assistant","content":[)"
      R"({"type":"text","text":"calling"},)"
      R"({"type":"tool_use","id":"tu_1","name":"get_weather","input":{"city":"Oslo"}},)"
      R"({"type":"thinking","thinking":"hmm"}]},)"
      R"({"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"tu_1","content":"sunny","is_error":true},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},)"
      R"({"type":"document","title":"Spec","source":{"type":"text","data":"x"}}]}]})",
      R"({"max_tokens":9,)" + tools +
          R"(,"system":[{"type":"text","text":"Be brief."},{"type":"text","text":"Use metric units."}],)"
          R"("messages":[{"role":"user","content":"Weather in Paris and Rome?"},)"
          R"({"role":"assistant","content":[{"type":"text","text":"Checking."},)"
          R"({"type":"tool_use","id":"call_1","name":"get_weather","input":{"city": "Paris"}},)"
          R"({"type":"tool_use","id":"call_2","name":"get_weather","input":{"city":"Rome"}}]},)"
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"},)"
          R"({"type":"tool_result","tool_use_id":"call_2","content":[{"type":"text","text":"rain"}]}]},)"
          R"({"role":"assistant","content":[{"type":"tool_use","id":"call_3","name":"now","input":{}}]},)"
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_3","content":"noon"}]},)"
          R"({"role":"user","content":"Thanks"}]})",
      R"({"max_tokens":9,)" + tools +
          R"(,"tool_choice":{"type":"tool","name":"now","disable_parallel_tool_use":true},)"
          R"("messages":[{"role":"user","content":"Hi"}]})",
      R"({"max_tokens":9,)" + tools +
          R"(,"tool_choice":{"type":"any"},"messages":[{"role":"user","content":"Hi"}]})",
      R"({"messages":[{"role":"user","content":[)"
      R"({"type":"tool_use","id":"a","name":"f","input":{"b": 1,  "a":[2]}},)"
      R"({"type":"tool_use","id":"b","name":"g","input":null},)"
      R"({"type":"tool_result","tool_use_id":"a","content":[ {"type":"text", "text":"r"} ]},)"
      R"({"type":"tool_result","tool_use_id":"c","content":12.50},)"
      R"({"type":"image","source":  {"url" : "u"}  }]}],)"
      R"("tools":[{"name":"t","input_schema":{ "type" : "object", "properties":{} }}]})",
      R"({"Max_Tokens":5,"max_tokens":6,"MODEL":"m","Messages":[{"Role":"user","CONTENT":"x"}]})",
      R"({"max_tokens":9223372036854775807,"thread":false,"messages":[{"role":"user","content":null}]})",
      R"({"max_tokens":1,"metadata":{"user_id":"u"},"temperature":0.2,"top_k":3}{"max_tokens":2})",
      R"({"max_tokens":1,"thread":{"id":"t"},"messages":[{"role":"user","content":"x"}]})",
  };
}

// These bodies exercise two readers: once decoded, a request is flattened by chatFromResponses,
// and the resulting chat request must survive the chat decoder. The calls checked for reading back
// come from that flattened chat, not from the items themselves.
inline std::vector<std::string> ResponsesBodies() {
  // Ends with the closing bracket of the input array and no comma, so it has to be the last piece
  // before "}". Calls and their outputs are separate items tied by call_id, and both called names,
  // get_weather and now, are declared in the tools below, so the same conversation can run with
  // and without declarations.
  const std::string items =
      R"("instructions":"Be brief.","input":[)"
      R"({"role":"developer","content":"Metric units."},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Look at "},)"
      R"({"type":"input_text","text":"this"},{"type":"input_image","image_url":"data:x"},)"
      R"({"type":"input_file","filename":"notes.pdf"},{"type":"input_file","file_id":"f1"}]},)"
      R"({"type":"reasoning","summary":[]},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Checking."}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\": \"Paris\"}"},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"sunny"},)"
      R"({"type":"function_call","call_id":"call_2","name":"now","arguments":""},)"
      R"({"type":"function_call_output","call_id":"call_2","output":[{"type":"input_text","text":"noon"}]},)"
      R"({"type":"item_reference","id":"msg_9"},)"
      R"({"role":"critic","content":"Thanks"}])";
  // Unlike its namesakes in the two functions above, this fragment ends with a comma, so another
  // member must follow it directly; a piece starting with its own comma, or a closing brace, would
  // make the body invalid JSON.
  const std::string tools =
      R"("tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}},)"
      R"({"type":"function","name":"now"},{"type":"web_search_preview"}],)";
  // The body that declares tool "a" twice tests a rule of WellFormedToolSet, which rejects a set
  // naming a tool twice: toolSetFromResponses has to return an error with a message or a set
  // holding the name once.
  return {
      R"({"input":"Hello"})",
      R"({"model":"gpt-5","instructions":"Be brief.","input":"Hello","stream":true})",
      "{" + items + "}",
      "{" + tools + items + "}",
      "{" + tools +
          R"("tool_choice":{"type":"function","name":"now"},"parallel_tool_calls":false,"input":"x"})",
      R"({"model":"gpt-5","instructions":"Be brief.","max_output_tokens":64,"temperature":0.5,)"  // NOLINT(bugprone-suspicious-missing-comma): the pieces join into one body on purpose.
      R"("metadata":{"k":"v"},"store":true,"tools":[{"type":"function","name":"get_weather",)"
      R"("parameters":{"type":"object"}}],"input":"Weather?"})",
      R"({"previous_response_id":"resp_1","input":"more"})",
      R"({"tools":[{"type":"function","name":"a"},{"type":"function","name":"a"}],"input":"x"})",
      R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_image","file_id":"f"}]}]})",
  };
}

// Lines of the agent's stream-json output.
inline std::vector<std::string> StreamJSONLines() {
  return {
      R"({"type":"system","subtype":"init","apiKeySource":"login","cwd":"/tmp/w","session_id":"s","model":"auto","permissionMode":"default"})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"the prompt"}]},"session_id":"s"})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Hel"}]},"session_id":"s"})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Hello"}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":"Hi there"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"thinking","text":"b"},{"type":"tool_use"},{"text":"c"},null]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"<tool_use name=\"get_weather\">\n{\"city\": \"Paris\"}\n</tool_use>"}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"h\u00e9\u65e5"}]}})",
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":"Hello","session_id":"s","usage":{"inputTokens":12,"outputTokens":34,"cacheReadTokens":5}})",
      R"({"type":"result","subtype":"error","is_error":true,"result":"quota used up"})",
      R"({"type":"result","usage":null})",
      "\t {\"type\":\"assistant\",\"message\":{\"content\":\"x\"}}\r\n",
      "Hello, plain text",
      "null",
      // The real agent's shapes: stamped deltas, flushes, its own tool calls,
      // reasoning, reconnects, and a character split between two lines.
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"谢"}]},"session_id":"s","timestamp_ms":1767366000123})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"谢谢"}]},"session_id":"s","model_call_id":"mc-1","timestamp_ms":1767366000456})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"谢谢 done"}]},"session_id":"s"})",
      R"({"type":"tool_call","subtype":"started","call_id":"toolu_1\nread","tool_call":{"readToolCall":{"args":{"path":"README.md"}}},"model_call_id":"mc-1","timestamp_ms":1767366000500})",
      R"({"type":"thinking","subtype":"delta","text":"hmm","timestamp_ms":1767366000001})",
      R"({"type":"connection","subtype":"reconnecting","session_id":"s"})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a\ud83d"}]},"timestamp_ms":1})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"\ude00b"}]},"timestamp_ms":2})",
  };
}

// Replies of the agent as the tool-call splitter reads them.
inline std::vector<std::string> Replies() {
  // An ordinary literal, so \n is a real line break here. The space after the colon makes the
  // arguments differ from their compact form, {"city":"Paris"}, which is the form IsCallArguments
  // describes.
  const std::string paris = "<tool_use name=\"get_weather\">\n{\"city\": \"Paris\"}\n</tool_use>";
  // Differs from the block above in both name and arguments, so replies holding the two in a row
  // can show a mixed-up order or pairing.
  const std::string readme = "<tool_use name=\"read_file\">\n{\"path\":\"README.md\"}\n</tool_use>";
  // Two levels of escaping matter: \\n gives a backslash and an n inside a quoted name, \n a real
  // line break. A \x escape swallows every hex digit after it, so text following one must not
  // begin with 0-9 or a-f unless the literal is split. One reply hides </tool_use> inside a JSON
  // string, where a plain search for the closing tag would stop too early; another has no closing
  // tag, and <tool_user> merely shares the prefix.
  return {
      "Hello\n\n  world  \n",
      "Let me check.\n" + paris + "\nDone.",
      paris + "\n\n" + readme + "\n",
      "<tool_use id=\"toolu_1\" name=\"get_weather\">\n{}\n</tool_use>",
      "<tool_use name=\"get_weather\" id=\"x\">\n{}\n</tool_use>",
      "<tool_use name=\"get_weather\">  {\"city\":\"Paris\"}\t</tool_use>",
      "<tool_use name=\"we\\\"ird\\nname\">\n{}\n</tool_use>",
      "<tool_use name=\"m\\u00e9t\\u00e9o\">\n{\"q\":\"a<b\"}\n</tool_use>",
      "<tool_use name=\"get_weather\">\n{ \"b\" : 1, \"a\" : \"</tool_use>\", \"b\" : 2, \"n\": [1.50, null] }\n</tool_use>",
      "Calling.\n```xml\n" + paris + "\n" + readme + "\n```\n",
      "Try:\n```python\nprint('<tool_use')\n```\nok",
      "Hm.\n<tool_use name=\"get_weather\">\n{\"city\":\"Paris\"}",
      "<tool_use name=\"get_weather\" name=\"read_file\">\n{}\n</tool_use>",
      "a < b, <b>bold</b> and <tool_user>",
      "Checking the m\xc3\xa9t\xc3\xa9o \xe2\x98\x80.\n```json\n" + paris + "\n```\n" + readme +
          "\nBack soon.\n",
  };
}

// Lines an ACP agent writes.
inline std::vector<std::string> ACPLines() {
  // Each entry is one message without its newline. Replies carry an id with a result or error,
  // requests from the agent an id and a method, and notifications a method alone; the last entries
  // blur this with both result and error, a null id, and the id "7" as a string rather than a
  // number. The update with an array of content mixes nested text, direct text, a bare string and
  // an object without text.
  return {
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":false},"authMethods":[{"id":"cursor_login","name":"Cursor"}]}})",
      R"({"jsonrpc":"2.0","id":3,"result":{"sessionId":"sess-1"}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"content":[{"content":{"text":"a"}},{"text":"b"},"c",{"x":1}]}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"options":[{"optionId":"allow-always","kind":"allow_always"}]}})",
      R"({"jsonrpc":"2.0","id":6,"method":"cursor/ask_question","params":{"options":[{"id":"first","label":"A"},{"id":"second"}]}})",
      R"({"jsonrpc":"2.0","id":7,"method":"cursor/create_plan","params":{"plan":"do it"}})",
      R"({"jsonrpc":"2.0","id":8,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"stopReason":"end_turn"}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"stopReason":"cancelled"}})",
      R"({"id":2,"error":{"code":-32000,"message":"Session not found"}})",
      R"({"id":3,"result":{"x":1},"error":{"code":1,"message":"m"}})",
      R"({"id":null,"error":null,"method":"n"})",
      R"({"jsonrpc":"2.0","id":"7","result":{}})",
  };
}

}  // namespace quorvane::fuzz
