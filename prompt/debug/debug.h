// Debugging aids of the line editor: an assertion routine and an optional log
// file, both switched on by environment variables read once at start-up.
//
//   TARVILO_ENABLE_ASSERT  "true" or "1": a failed assertion ends the program
//                          (after putting the terminal back); otherwise it
//                          only writes an "[ASSERT] " line to the log.
//   TARVILO_ENABLE_LOG     "true" or "1": lines go to tarvilo.log in the
//                          working directory (created 0600, appended to, never
//                          through a symbolic link); otherwise they are dropped.
//
// Each log line is "<source file>:<line>: <message>\n" and the file is synced
// after every line so that it survives a crash. All functions are
// thread-safe.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>

namespace tarvilo::prompt::debug {

bool AssertEnabled();
bool LogEnabled();

// Writes one log line (nothing when logging is off).
void Log(std::string_view message, std::source_location where = std::source_location::current());

// Closes the log file; later lines are dropped.
void Close();

// Runs `hook` before a failed assertion ends the program, so that whoever put
// the terminal into raw mode can put it back. Returns an id for
// RemoveFatalHook. Hooks run in the reverse order of registration.
int AddFatalHook(std::function<void()> hook);
void RemoveFatalHook(int id);

namespace detail {

// Logs "[ASSERT] <text>"; with assertions on, then runs the fatal hooks,
// reports on standard error and aborts.
void Fail(std::string_view text, const std::source_location& where);

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasMessageMethod = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string>;
};

// The text of an assertion message: text as it stands, the result of a
// function that returns text, the text form of a value that has one, and
// "unexpected type, ..." for anything else.
template <typename M>
std::string MessageText(M&& message) {
  using T = std::remove_cvref_t<M>;
  if constexpr (std::is_convertible_v<M, std::string_view>) {
    return std::string(std::string_view(message));
  } else if constexpr (std::is_invocable_v<M>) {
    return MessageText(std::invoke(std::forward<M>(message)));
  } else if constexpr (HasStringMethod<T>) {
    return std::string(message.String());
  } else if constexpr (HasMessageMethod<T>) {
    return std::string(message.message());
  } else if constexpr (std::is_same_v<T, bool>) {
    return message ? "unexpected type, true" : "unexpected type, false";
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("unexpected type, {}({})", typeid(T).name(), message);
  } else {
    return fmt::format("unexpected type, {}", typeid(T).name());
  }
}

}  // namespace detail

// Nothing when `condition` holds; otherwise a failed assertion (see above).
// The message is only turned into text when the assertion fails.
template <typename M>
void Assert(bool condition, M&& message,
            std::source_location where = std::source_location::current()) {
  if (condition) return;
  detail::Fail(detail::MessageText(std::forward<M>(message)), where);
}

// Nothing for a zero error code; otherwise a failed assertion with its text.
inline void AssertNoError(std::error_code error,
                          std::source_location where = std::source_location::current()) {
  if (!error) return;
  detail::Fail(error.message(), where);
}

}  // namespace tarvilo::prompt::debug
