#include "internal/clerkauth/clerkauth.h"

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace vellicor::clerkauth {

namespace json = base::json;

std::string StateJSON(const State& state) {
  json::Writer w;
  w.BeginObject().Key("signed_in").Bool(state.SignedIn);
  if (!state.Email.empty()) w.Key("email").String(state.Email);
  if (!state.UserID.empty()) w.Key("user_id").String(state.UserID);
  w.EndObject();
  return w.Take();
}

base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  const std::string path = base::JoinPath(dir, kSessionFileName);
  std::unique_ptr<Store> store(new Store(path));
  auto content = base::ReadFileLimited(path, 1 << 20);
  if (!content) {
    if (base::IsNotExist(content.error())) return store;
    return base::Unexpected(content.error());
  }
  if (content->empty()) return store;

  auto parse_error = [&](const base::Error& cause) {
    return base::Unexpected(cause.Wrap(fmt::format("clerkauth: parse {}", path)));
  };
  auto doc = json::Parse(*content);
  if (!doc) return parse_error(doc.error());
  // null decodes to nothing, as an absent record would.
  if (doc->is_null()) return store;
  if (!doc->is_object()) return parse_error(base::Error("not a JSON object"));
  const std::pair<const char*, std::string*> fields[] = {
      {"client_token", &store->st_.ClientToken},
      {"session_id", &store->st_.SessionID},
      {"user_id", &store->st_.UserID},
      {"email", &store->st_.Email},
  };
  for (const auto& [key, field] : fields) {
    const json::Json* v = json::Find(*doc, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return parse_error(base::Errorf("{} is not a text", key));
    *field = v->get<std::string>();
  }
  return store;
}

State Store::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  clerkauth::State s;
  s.SignedIn = !st_.SessionID.empty() && !st_.ClientToken.empty();
  s.Email = st_.Email;
  s.UserID = st_.UserID;
  return s;
}

}  // namespace vellicor::clerkauth
