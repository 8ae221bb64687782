/*
 * Builds and searches the immutable nodes behind an error value. Wrapping and joining put existing
 * nodes into the causes of a new one, so errors share nodes instead of copying them. The two
 * searches walk from the outer node inwards, one for a given node and one for a payload type;
 * ErrnoOf uses the second to read back what PosixError attached.
 */
#include "internal/base/error.h"

#include <string.h>

namespace vellicor::base {

std::shared_ptr<const Error::Node> Error::MakeNode(std::string message,
                                                   std::vector<std::shared_ptr<const Node>> causes,
                                                   std::shared_ptr<std::any> payload) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  node->payload = std::move(payload);
  return node;
}

Error::Error(std::string message) : node_(MakeNode(std::move(message), {}, nullptr)) {}

Error Error::Wrap(std::string_view prefix) const {
  return WrapAs(fmt::format("{}: {}", prefix, node_->message));
}

Error Error::WrapAs(std::string message) const {
  // The copy is only a starting value, since Error has no default constructor; its node is
  // replaced on the next line.
  Error e(*this);
  e.node_ = MakeNode(std::move(message), {node_}, nullptr);
  return e;
}

bool Error::Is(const Error& target) const {
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return false;
}

const std::any* Error::FindPayload(const std::type_info& type) const {
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->payload && n->payload->type() == type) return n->payload.get();
    // Causes are pushed in reverse so that the first is popped first: with causes A and B, A and
    // what lies below it are searched before B, which decides whose payload is found.
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  std::vector<std::shared_ptr<const Node>> causes;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
    causes.push_back(e.node_);
  }
  // front() needs a non-empty list; JoinErrors returns success before it gets here with none.
  Error out(errors.front());
  out.node_ = MakeNode(std::move(text), std::move(causes), nullptr);
  return out;
}

Error PosixError(std::string_view context, int err) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so only the
  // returned pointer is read.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg = context.empty() ? std::string(text) : fmt::format("{}: {}", context, text);
  return Error::WithPayload(std::move(msg), Errno{err});
}

int ErrnoOf(const Error& e) {
  const Errno* p = e.As<Errno>();
  return p ? p->code : 0;
}

Status JoinErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return {};
  return Unexpected(Error::Join(errors));
}

}  // namespace vellicor::base
