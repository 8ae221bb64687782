// Bloomberg stream jobs: a stream is an ordinary service job that runs the
// helper's `stream` sub-command and carries a stream marker (bloomberg.h)
// in its description. Here: its name, the checks of its inputs and its
// command line.
//
// Pure functions over patterns compiled once; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/bloomberg/helper.h"

namespace vellicor::bloomberg {

// The inputs' patterns; a value must match whole (a trailing line feed
// fails). None admits a single quote.
inline constexpr char kSecurityPattern[] = "^[A-Za-z0-9 ./@:#+_-]+$";
inline constexpr char kFieldPattern[] = "^[A-Z0-9_]+(,[A-Z0-9_]+){0,15}$";
inline constexpr char kChannelPattern[] = "^[A-Za-z0-9/_-]+$";
inline constexpr char kTokenPattern[] = "^[A-Za-z0-9_.-]+$";
inline constexpr char kPublishURLPattern[] = "^https?://[A-Za-z0-9.\\-:/_%]+$";

// "bbg:" + channel.
std::string StreamJobName(std::string_view channel);

// The first input that fails its pattern, in the order security, field,
// channel, publish URL, token, with its message; success when all pass.
base::Status ValidateStreamFields(std::string_view security, std::string_view field,
                                  std::string_view channel, std::string_view publish_url,
                                  std::string_view token);

// The shell line that starts the helper's stream: every value in single
// quotes, so that "/bin/sh -c" hands it over as one argument unchanged.
// --min-interval is added only when positive (shortest plain decimal),
// --host only when not empty, --port only when positive. Fails with
// ValidateStreamFields' messages (the channel is not part of the line).
base::Result<std::string> BuildStreamCommand(const PythonCommand& python,
                                             std::string_view helper_path,
                                             std::string_view security, std::string_view field,
                                             std::string_view publish_url, std::string_view token,
                                             double min_interval_seconds, std::string_view host,
                                             int port);

}  // namespace vellicor::bloomberg
