#include "chat/conversation.h"

#include <utility>

namespace quorvane::chat {

Part textPart(std::string text) {
  Part p;
  p.Text = std::move(text);
  return p;
}

Part verbatimPart(std::string text) {
  Part p;
  p.Kind = PartKind::Verbatim;
  p.Text = std::move(text);
  return p;
}

Part attachmentPart(PartKind kind, std::string name) {
  Part p;
  p.Kind = kind;
  p.Text = std::move(name);
  return p;
}

Part callPart(std::string id, std::string name, std::string arguments) {
  Part p;
  p.Kind = PartKind::Call;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Arguments = std::move(arguments);
  return p;
}

Part resultPart(std::string callID, bool isError, std::vector<Part> body) {
  Part p;
  p.Kind = PartKind::Result;
  p.ID = std::move(callID);
  p.IsError = isError;
  p.Body = std::move(body);
  return p;
}

}  // namespace quorvane::chat
