// Errors as values.
//
// An `Error` is an immutable, cheaply copied value with a message and an
// optional chain of causes. Sentinel errors (`ErrNotFound` and the like) are
// made once and compared by identity; `Is` finds a sentinel through any
// number of wrappings and inside joined errors. An error may carry a typed
// payload (an errno, a curl code, an HTTP status) that callers read with
// `As<T>`. Every fallible operation returns `Result<T>`.
//
// Thread-safe: errors are immutable after construction.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace vellicor::base {

class Error {
 public:
  // A new error with its own identity. Use it for sentinels:
  //   inline const Error ErrNotFound{"not found"};
  explicit Error(std::string message);

  // A new error carrying a payload of type T that callers find with As<T>.
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_ = MakeNode(e.node_->message, {}, std::make_shared<std::any>(std::move(payload)));
    return e;
  }

  // "prefix: <this message>", with this error kept as the cause.
  Error Wrap(std::string_view prefix) const;
  // An error with the given full text, this error kept as the cause. For
  // formats where the cause text is not at the end.
  Error WrapAs(std::string message) const;
  // Like WrapAs, with a payload on the new outer error.
  template <typename T>
  Error WrapWithPayload(std::string message, T payload) const {
    Error e(*this);
    e.node_ = MakeNode(std::move(message), {node_}, std::make_shared<std::any>(std::move(payload)));
    return e;
  }

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // True when this error is `target` or wraps it, directly or through joined
  // errors. Identity, not text, decides.
  bool Is(const Error& target) const;

  // The first payload of type T found in this error or its causes
  // (depth-first, outermost first); nullptr when there is none.
  template <typename T>
  const T* As() const {
    const std::any* payload = FindPayload(typeid(T));
    return payload ? std::any_cast<T>(payload) : nullptr;
  }

  // The errors joined into one: the message is theirs, one per line, and
  // `Is` looks into each. REQUIRES: errors is not empty.
  static Error Join(const std::vector<Error>& errors);

 private:
  struct Node {
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
    std::shared_ptr<std::any> payload;
  };
  static std::shared_ptr<const Node> MakeNode(std::string message,
                                              std::vector<std::shared_ptr<const Node>> causes,
                                              std::shared_ptr<std::any> payload);
  const std::any* FindPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// Returns the error of a failed `Status` or `Result<T>` from the enclosing
// function, whose own result type may differ:
//   VL_RETURN_IF_ERROR(store.CreateJob(job));
#define VL_RETURN_IF_ERROR(...)                                           \
  do {                                                                    \
    if (auto vl_status_ = (__VA_ARGS__); !vl_status_) {                   \
      return ::vellicor::base::Unexpected(std::move(vl_status_).error()); \
    }                                                                     \
  } while (false)

// Evaluates a `Result<T>`: on an error returns it from the enclosing
// function, else moves the value into `lhs`, which may declare a variable:
//   VL_ASSIGN_OR_RETURN(auto jobs, store.ListJobs());
//   VL_ASSIGN_OR_RETURN(job, store.GetJob(id));
// `lhs` must not contain an unparenthesised comma (a structured binding
// does: bind the value to one name first).
#define VL_ASSIGN_OR_RETURN(lhs, ...) \
  VL_ASSIGN_OR_RETURN_IMPL_(VL_ERROR_CONCAT_(vl_result_, __LINE__), lhs, __VA_ARGS__)

#define VL_ERROR_CONCAT_INNER_(a, b) a##b
#define VL_ERROR_CONCAT_(a, b) VL_ERROR_CONCAT_INNER_(a, b)
#define VL_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)                            \
  auto result = (__VA_ARGS__);                                                 \
  if (!result) return ::vellicor::base::Unexpected(std::move(result).error()); \
  lhs = std::move(*result)

// A new error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The error of an errno value: "<context>: <strerror>", carrying the errno.
struct Errno {
  int code;
};
Error PosixError(std::string_view context, int err);

// The errno payload of an error, or 0.
int ErrnoOf(const Error& e);

// Joins the errors collected by an operation that handles several items.
// Success when there are none.
Status JoinErrors(const std::vector<Error>& errors);

}  // namespace vellicor::base

template <>
struct fmt::formatter<vellicor::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vellicor::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
