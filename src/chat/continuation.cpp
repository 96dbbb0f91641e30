#include "chat/continuation.h"

#include <utility>

#include "base/strings.h"
#include "chat/tool_prompt.h"

namespace quorvane::chat {

namespace {

// Fields go in with their lengths, so that no two messages write the same
// bytes.
void field(base::SHA256& h, std::string_view s) {
  const std::string len = std::to_string(s.size()) + ":";
  h.Update(len).Update(s);
}

void tag(base::SHA256& h, char t) { h.Update(std::string_view(&t, 1)); }

void parts(base::SHA256& h, const std::vector<Part>& ps) {
  for (const Part& p : ps) {
    switch (p.Kind) {
      case PartKind::Text:
      case PartKind::Verbatim: {
        // A client may send an answer back trimmed, or as it streamed.
        const std::string_view t = base::TrimSpace(p.Text);
        if (t.empty()) break;
        tag(h, 't');
        field(h, t);
        break;
      }
      case PartKind::Image: tag(h, 'i'); break;
      case PartKind::Document:
        tag(h, 'd');
        field(h, p.Text);
        break;
      case PartKind::File:
        tag(h, 'f');
        field(h, p.Text);
        break;
      case PartKind::Call:
        tag(h, 'c');
        field(h, p.ID);
        field(h, p.Name);
        // The same arguments however the client lays them out.
        field(h, callArguments(p.Arguments));
        break;
      case PartKind::Result:
        tag(h, p.IsError ? 'E' : 'r');
        field(h, p.ID);
        tag(h, '(');
        parts(h, p.Body);
        tag(h, ')');
        break;
      case PartKind::Reasoning: break;
    }
  }
}

std::string digestText(const Digest& d) { return std::string(d.begin(), d.end()); }

}  // namespace

Digest messageDigest(const Message& m) {
  base::SHA256 h;
  h.Update("message\n");
  tag(h, static_cast<char>('0' + static_cast<int>(m.Role)));
  parts(h, m.Parts);
  return h.Finish();
}

Digest extendHistory(const Digest& before, const Message& m) {
  const Digest md = messageDigest(m);
  base::SHA256 h;
  h.Update("history\n").Update(digestText(before)).Update(digestText(md));
  return h.Finish();
}

std::vector<Digest> historyDigests(const std::vector<Message>& messages) {
  std::vector<Digest> out;
  out.reserve(messages.size() + 1);
  out.push_back(base::SHA256Of("history start\n"));
  for (const Message& m : messages) out.push_back(extendHistory(out.back(), m));
  return out;
}

Digest contextDigest(const Conversation& c, std::string_view form) {
  base::SHA256 h;
  h.Update("context\n");
  field(h, form);
  tag(h, c.Content == ContentLayout::Runs ? 'R' : 'P');
  for (const std::string& s : c.System) {
    tag(h, 's');
    field(h, base::TrimSpace(s));
  }
  auto declaration = [&](char t, const ToolDeclaration& d) {
    tag(h, t);
    field(h, d.Name);
    field(h, d.Description);
    field(h, schemaText(d.Parameters, SchemaLayout::Compact));
  };
  for (const ToolDeclaration& d : c.Tools.Tools) declaration('o', d);
  tag(h, static_cast<char>('0' + static_cast<int>(c.Tools.Choice)));
  field(h, c.Tools.ChoiceName);
  tag(h, c.Tools.Parallel ? 'p' : 'q');
  for (const ToolDeclaration& d : c.ListedTools) declaration('l', d);
  if (c.JSONOutput) {
    tag(h, 'j');
    field(h, *c.JSONOutput);
  }
  return h.Finish();
}

Message assistantReply(std::string text, const std::vector<SentCall>& calls) {
  Message m;
  m.Role = Role::Assistant;
  m.SentRole = "assistant";
  m.Parts.push_back(textPart(std::move(text)));
  for (const SentCall& c : calls) m.Parts.push_back(callPart(c.id, c.name, c.arguments));
  return m;
}

// ---- The index ----

ConversationIndex::ConversationIndex(EndSession end, std::size_t maxEntries, Clock now)
    : end_(std::move(end)),
      max_(maxEntries),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

ConversationIndex::Claim::~Claim() {
  if (index_ && !done_) index_->finish(*this, nullptr);
}

void ConversationIndex::Claim::Done(const Message& reply) { Done(std::vector<Message>{reply}); }

void ConversationIndex::Claim::Done(const std::vector<Message>& reply) {
  if (!index_ || done_) return;
  index_->finish(*this, &reply);
  done_ = true;
}

void ConversationIndex::Claim::Abandon() {
  if (!index_ || done_) return;
  index_->abandon(*this);
  done_ = true;
}

void ConversationIndex::abandon(Claim& c) {
  base::MutexLock g(mu_);
  auto k = byKey_.find(c.plan_.sessionKey);
  if (k == byKey_.end()) return;
  auto it = k->second;
  Entry& e = *it;
  --e.active;
  if (e.active > 0) return;
  if (e.messages == 0) {
    // Made for this turn: no session has seen anything yet.
    unindexLocked(e);
    byKey_.erase(k);
    lru_.erase(it);
    return;
  }
  if (!e.poisoned && e.contentKey.empty()) {
    e.contentKey = contentKeyOf(e.context, e.model, e.seen);
    byContent_.try_emplace(e.contentKey, it);
  }
}

std::string ConversationIndex::contentKeyOf(const Digest& context, const std::string& model,
                                            const Digest& seen) {
  base::SHA256 h;
  h.Update("content\n").Update(digestText(context)).Update(digestText(seen));
  field(h, model);
  return digestText(h.Finish());
}

std::size_t ConversationIndex::size() const {
  base::MutexLock g(mu_);
  return byKey_.size();
}

void ConversationIndex::touchLocked(EntryList::iterator it) {
  it->lastUsed = now_();
  lru_.splice(lru_.end(), lru_, it);
}

void ConversationIndex::unindexLocked(Entry& e) {
  if (e.contentKey.empty()) return;
  if (auto c = byContent_.find(e.contentKey); c != byContent_.end() && c->second->key == e.key) {
    byContent_.erase(c);
  }
  e.contentKey.clear();
}

void ConversationIndex::eraseLocked(EntryList::iterator it, std::vector<std::string>& ended) {
  unindexLocked(*it);
  ended.push_back(it->key);
  byKey_.erase(it->key);
  lru_.erase(it);
}

void ConversationIndex::boundLocked(std::vector<std::string>& ended) {
  // Unused for the time-to-live, or beyond the bound: the least recently
  // used go first, never one whose turn runs.
  const auto cutoff = now_() - kConversationTTL;
  for (auto it = lru_.begin(); it != lru_.end();) {
    const bool expired = it->lastUsed < cutoff;
    if (!expired && byKey_.size() <= max_) break;
    auto next = std::next(it);
    if (it->active == 0) eraseLocked(it, ended);
    it = next;
  }
}

ConversationIndex::EntryList::iterator ConversationIndex::newEntryLocked(const std::string& key,
                                                                         bool viaHeader) {
  Entry e;
  e.key = key;
  e.viaHeader = viaHeader;
  lru_.push_back(std::move(e));
  auto it = std::prev(lru_.end());
  byKey_[key] = it;
  return it;
}

void ConversationIndex::endAll(const std::vector<std::string>& keys) const {
  if (!end_) return;
  for (const std::string& k : keys) end_(k);
}

std::unique_ptr<ConversationIndex::Claim> ConversationIndex::Plan(
    const std::vector<Digest>& history, const Digest& context, const std::string& model,
    const std::string& header, bool matchContent, const std::function<std::string()>& newKey) {
  std::unique_ptr<Claim> c(new Claim());
  c->index_ = this;
  c->history_ = history.back();
  c->messages_ = history.size() - 1;
  c->context_ = context;
  c->model_ = model;
  c->viaHeader_ = !header.empty();
  std::vector<std::string> ended;
  {
    base::MutexLock g(mu_);
    boundLocked(ended);
    c->id_ = ++nextClaim_;
    EntryList::iterator it = lru_.end();
    if (!header.empty()) {
      c->plan_.sessionKey = header;
      if (auto k = byKey_.find(header); k != byKey_.end()) {
        it = k->second;
        Entry& e = *it;
        if (e.active > 0) {
          // Another turn runs on the key's session: this one cannot know
          // what it will hold, so it is sent everything, and the session
          // is trusted by neither afterwards.
          e.poisoned = true;
        } else if (e.model == model && e.messages < c->messages_ && history[e.messages] == e.seen) {
          c->plan_.fromMessage = e.messages;
          c->plan_.systemSection = e.context != context;
        } else {
          // Edited, trimmed, branched or another model: the key's session
          // holds another conversation.
          c->plan_.endFirst = true;
        }
      } else {
        it = newEntryLocked(header, true);
      }
    } else if (matchContent) {
      for (std::size_t k = c->messages_; k-- > 1;) {
        auto found = byContent_.find(contentKeyOf(context, model, history[k]));
        if (found == byContent_.end()) continue;
        it = found->second;
        c->plan_.sessionKey = it->key;
        c->plan_.fromMessage = k;
        c->plan_.systemSection = false;
        break;
      }
      if (it == lru_.end()) {
        c->plan_.sessionKey = newKey();
        it = newEntryLocked(c->plan_.sessionKey, false);
      }
    } else {
      // Chosen by nothing: a session of its own, kept as the transport keeps
      // any, for a client that sends the key it is answered with.
      c->plan_.sessionKey = newKey();
      c->index_ = nullptr;
      return c;
    }
    Entry& e = *it;
    unindexLocked(e);
    ++e.active;
    e.claim = c->id_;
    touchLocked(it);
  }
  endAll(ended);
  return c;
}

void ConversationIndex::finish(Claim& c, const std::vector<Message>* reply) {
  std::vector<std::string> ended;
  {
    base::MutexLock g(mu_);
    auto k = byKey_.find(c.plan_.sessionKey);
    if (k == byKey_.end()) return;
    auto it = k->second;
    Entry& e = *it;
    --e.active;
    if (!reply || e.poisoned) {
      // The agent may hold part of the turn, or two turns at once: the
      // session is ended once no turn runs on it.
      e.poisoned = true;
      if (e.active == 0) eraseLocked(it, ended);
    } else if (e.claim == c.id_) {
      e.seen = c.history_;
      for (const Message& m : *reply) e.seen = extendHistory(e.seen, m);
      e.messages = c.messages_ + reply->size();
      e.context = c.context_;
      e.model = c.model_;
      e.viaHeader = e.viaHeader || c.viaHeader_;
      e.contentKey = contentKeyOf(e.context, e.model, e.seen);
      auto [slot, fresh] = byContent_.try_emplace(e.contentKey, it);
      if (!fresh && slot->second != it) {
        // Another session has seen the same conversation: the newer one is
        // the one to continue; the older, if only content could reach it,
        // can be reached no more.
        auto older = slot->second;
        older->contentKey.clear();
        slot->second = it;
        if (!older->viaHeader && older->active == 0) eraseLocked(older, ended);
      }
      touchLocked(it);
    }
    boundLocked(ended);
  }
  endAll(ended);
}

}  // namespace quorvane::chat
