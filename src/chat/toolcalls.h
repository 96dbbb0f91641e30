// The agent's side of tool calls: it answers a call with tagged blocks in its
// reply text,
//
//   <tool_use name="NAME">
//   {"the": "arguments"}
//   </tool_use>
//
// and this splits the reply, whole or piece by piece as it streams, into the
// text outside blocks and the calls. The name is a double-quoted literal with
// the escapes of base::Quote; an id="..." attribute (before or after name)
// is read and ignored, since the service names its calls itself; white space
// may surround the JSON. A Markdown code fence that holds nothing but blocks
// that become calls goes with them.
//
// A block becomes a call only when its name is declared, its arguments are
// one JSON object within the limits below, and the caller's tool choice
// allows one more call. Anything else stays text, byte for byte. White space
// directly before a call, and at the end of a reply that made calls, only
// lays the blocks out and is not text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::chat {

enum class ToolChoice {
  Auto,      // call tools or answer in text, as the agent sees fit
  None,      // no calls
  Required,  // at least one call
  Named,     // a call of the named tool
};

struct ToolDeclaration {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON schema; empty when the caller gave none
};

// The tools one request declares, whatever its API.
struct ToolSet {
  std::vector<ToolDeclaration> Tools;
  ToolChoice Choice = ToolChoice::Auto;
  std::string ChoiceName;  // with Named
  bool Parallel = true;    // false: at most one call per reply

  bool Declares(std::string_view name) const;
  // Whether a reply that has made `made` calls may make one more.
  bool AllowsCall(std::size_t made) const;
};

// A call the agent made: a declared name and its arguments, parsed and
// written again as compact JSON.
struct AgentToolCall {
  std::string Name;
  std::string Arguments;
};

struct ReplyEvent {
  bool IsCall = false;
  std::string Text;    // !IsCall
  AgentToolCall Call;  // IsCall
};

// A block (or a fence of blocks) longer than this is text.
inline constexpr std::size_t kMaxCallBlockBytes = std::size_t{1} << 20;
// Arguments nested deeper than this are text.
inline constexpr int kMaxArgumentDepth = 64;

// One reply, fed piece by piece. Text goes out as soon as it cannot be part
// of a block: what is held back is a tail that could still start a block or
// a fence (until the next piece tells), a block being read (at most
// kMaxCallBlockBytes), white space at the end (at most as much), and the
// bytes of a character that is not complete yet. Each byte is looked at a
// bounded number of times, so the cost grows with the text alone. Events are whole UTF-8 characters
// when the pieces together are.
class ToolCallSplitter {
 public:
  // `tools` must outlive the splitter.
  explicit ToolCallSplitter(const ToolSet& tools);

  // Appends the events this piece completes to out.
  void Feed(std::string_view piece, std::vector<ReplyEvent>& out);
  // The end of the reply: whatever is held goes out as text (an unclosed
  // block included), but the white space at the end of a reply that made
  // calls.
  void Finish(std::vector<ReplyEvent>& out);

  std::size_t Calls() const { return calls_; }

 private:
  enum class Kind { Block, Fence };
  enum class Status { More, Done, Invalid };
  struct Block {
    int phase = 0;
    bool quoted = false;
    bool escaped = false;
    int depth = 0;
    std::size_t tagEnd = 0;  // offsets from the block's first byte
    std::size_t jsonBegin = 0;
    std::size_t jsonEnd = 0;
    std::size_t closeMatched = 0;
    std::string name;
  };
  struct Candidate {
    Kind kind = Kind::Block;
    std::size_t start = 0;  // in buf_
    int fencePhase = 0;
    std::size_t ticks = 0;
    std::size_t infoBytes = 0;
    std::optional<Block> inner;  // Fence: the block being read
    std::size_t innerStart = 0;  // Fence: where it starts in buf_
    std::vector<AgentToolCall> calls;
  };

  void drain(bool final, std::vector<ReplyEvent>& out);
  std::size_t findCandidate(Kind& kind) const;
  Status step(std::size_t at);
  static bool inQuotes(Block& b, char ch);
  Status stepBlock(Block& b, std::size_t blockStart, std::size_t at, std::size_t callsBefore);
  // The call of a finished block, or none when it cannot be one.
  std::optional<AgentToolCall> callOf(const Block& b, std::size_t blockStart) const;
  // Hands out (or drops) the n bytes at head_.
  void emitText(std::size_t n, std::vector<ReplyEvent>& out);
  void consume(std::size_t n);

  const ToolSet& tools_;
  // Text not yet handed out starts at head_; positions are offsets in buf_,
  // which drops what was handed out when a piece has been read.
  std::string buf_;
  std::size_t head_ = 0;
  std::size_t scanned_ = 0;  // bytes of buf_ already looked at
  std::optional<Candidate> cand_;
  char prev_ = '\n';  // the byte before buf_; the reply starts a line
  // How many bytes at the end of what is held are known to be white space.
  std::size_t heldSpace_ = 0;
  std::size_t calls_ = 0;
};

// A whole reply: the text outside blocks, joined, and the calls in order.
struct SplitReply {
  std::string Text;
  std::vector<AgentToolCall> Calls;
};
SplitReply SplitToolCalls(std::string_view reply, const ToolSet& tools);

// The value of a double-quoted literal as base::Quote writes it (the quotes
// included); none when it is not one.
std::optional<std::string> UnquoteAttr(std::string_view quoted);

}  // namespace quorvane::chat
