// Which agent session a chat request continues, and what it must be sent.
//
// After each successful turn a session remembers a fingerprint of the
// conversation it has seen: the request's messages and the reply as the
// client will send it back, normalised (see messageDigest), together with
// what else it holds (contextDigest: system text, tools, form) and the
// model. A later request continues that session when its messages begin
// with what the session has seen, and only the messages after that are
// sent:
//   - under a session key (the X-Cursor-Session-ID header), the key chooses
//     the session; when its messages do not begin with what the key's
//     session has seen, or the model changed, the key gets a new session
//     with the whole history; a changed context goes with the new messages;
//   - without one, and with content matching on, the session whose seen
//     conversation (with the same context and model) is the longest
//     beginning of the request's messages; none: a new key and session.
// A session is claimed while its turn runs, so that two requests never
// continue one session at once; a failed turn forgets its session (the
// agent may hold part of it), and a session nothing can match any more is
// ended through the callback, as are the ones the bounds drop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/sha256.h"
#include "base/thread_annotations.h"
#include "chat/conversation.h"

namespace quorvane::chat {

using Digest = base::SHA256Digest;

// One message as the client would send it again: its role by meaning, its
// text parts trimmed (empty ones left out), attachments by kind and name,
// calls by id, name and compact arguments, results by call id, error flag
// and body; reasoning left out, as are marks that change nothing said.
Digest messageDigest(const Message& m);
// digests[k] covers the first k messages (digests[0]: none).
std::vector<Digest> historyDigests(const std::vector<Message>& messages);
Digest extendHistory(const Digest& before, const Message& m);
// What a session holds besides the messages: the API and its prompt form,
// the system text, the tools offered or listed, and the JSON output mode.
Digest contextDigest(const Conversation& c, std::string_view form);

// A call of one of the caller's tools as the reply sent it.
struct SentCall {
  std::string id;
  std::string name;
  std::string arguments;
};
// The reply as the client will send it back: an assistant message with its
// text and its calls.
Message assistantReply(std::string text, const std::vector<SentCall>& calls);

// Where one turn goes.
struct TurnPlan {
  std::string sessionKey;
  std::size_t fromMessage = 0;  // messages the session holds already
  bool systemSection = true;    // the context goes with the messages
  bool endFirst = false;        // the key's session must be ended first
};

inline constexpr std::size_t kMaxRememberedConversations = 10000;
inline constexpr std::chrono::minutes kConversationTTL{30};

class ConversationIndex {
 public:
  using EndSession = std::function<void(const std::string& key)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ConversationIndex(EndSession end, std::size_t maxEntries = kMaxRememberedConversations,
                             Clock now = {});

  // A claim on a session for one turn: Done after the turn succeeded, with
  // the reply's message; dropped without, the session is forgotten and
  // ended.
  class Claim {
   public:
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    const TurnPlan& plan() const { return plan_; }
    void Done(const Message& reply);
    // The same for a reply that the client sends back as several messages.
    void Done(const std::vector<Message>& reply);
    // No turn ran after all (the request was refused): the session stays
    // as it was.
    void Abandon();

   private:
    friend class ConversationIndex;
    Claim() = default;
    ConversationIndex* index_ = nullptr;
    TurnPlan plan_;
    std::uint64_t id_ = 0;
    Digest history_{};  // the request's messages
    std::size_t messages_ = 0;
    Digest context_{};
    std::string model_;
    bool viaHeader_ = false;
    bool done_ = false;
  };

  // `header` is the request's trimmed session key (empty for none); `newKey`
  // makes a key for a new session.
  std::unique_ptr<Claim> Plan(const std::vector<Digest>& history, const Digest& context,
                              const std::string& model, const std::string& header,
                              bool matchContent, const std::function<std::string()>& newKey);

  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    Digest seen{};
    std::size_t messages = 0;
    Digest context{};
    std::string model;
    bool viaHeader = false;
    int active = 0;         // turns running on it
    bool poisoned = false;  // two turns ran on it at once
    std::uint64_t claim = 0;
    std::chrono::steady_clock::time_point lastUsed;
    std::string contentKey;  // in byContent_ when not empty
  };
  using EntryList = std::list<Entry>;

  void abandon(Claim& c);
  static std::string contentKeyOf(const Digest& context, const std::string& model,
                                  const Digest& seen);
  void finish(Claim& c, const std::vector<Message>* reply);
  void touchLocked(EntryList::iterator it) QV_REQUIRES(mu_);
  void unindexLocked(Entry& e) QV_REQUIRES(mu_);
  void eraseLocked(EntryList::iterator it, std::vector<std::string>& ended) QV_REQUIRES(mu_);
  void boundLocked(std::vector<std::string>& ended) QV_REQUIRES(mu_);
  EntryList::iterator newEntryLocked(const std::string& key, bool viaHeader) QV_REQUIRES(mu_);
  void endAll(const std::vector<std::string>& keys) const;

  const EndSession end_;
  const std::size_t max_;
  const Clock now_;
  mutable base::Mutex mu_;
  std::uint64_t nextClaim_ QV_GUARDED_BY(mu_) = 0;
  EntryList lru_ QV_GUARDED_BY(mu_);  // least recently used first
  std::unordered_map<std::string, EntryList::iterator> byKey_ QV_GUARDED_BY(mu_);
  std::unordered_map<std::string, EntryList::iterator> byContent_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::chat
