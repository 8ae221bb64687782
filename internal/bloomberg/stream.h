// Bloomberg stream jobs: a stream is an ordinary service job that runs the
// helper's `stream` sub-command and carries a stream marker (bloomberg.h)
// in its description. Here: its name, the checks of its inputs, its command
// line and the file that holds its publish token.
//
// The token never stands in the command line, which every local user can
// read (ps, /proc): it is kept in a file of its own, mode 0600, one per
// channel, in the token folder, and the command names that file.
//
// The checks and the command line are pure functions over patterns
// compiled once; everything here may be called from any thread.
#pragma once

#include <optional>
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

// The publish URL carries the token and the market data: it must be https,
// or else have the very origin (scheme, host and port) of the back end
// (`backend_url`), which is how a loopback back end is reached. Error
// kPublishURLOriginText otherwise.
inline constexpr char kPublishURLOriginText[] =
    "publish_url must be an https URL (plain http only to the back end itself)";
base::Status CheckPublishURLOrigin(std::string_view publish_url, std::string_view backend_url);

// The shell line that starts the helper's stream: every value in single
// quotes, so that "/bin/sh -c" hands it over as one argument unchanged.
// The token is passed as the path of its file (--token-file).
// --min-interval is added only when positive (shortest plain decimal),
// --host only when not empty, --port only when positive. Fails with
// ValidateStreamFields' messages (the channel and the token are not part
// of the line).
base::Result<std::string> BuildStreamCommand(
    const PythonCommand& python, std::string_view helper_path, std::string_view security,
    std::string_view field, std::string_view publish_url, std::string_view token_file,
    double min_interval_seconds, std::string_view host, int port);

// The folder of the stream token files, process-wide: the daemon sets it
// once at start (<configuration folder>/bloomberg/streams); empty until
// then, and streams cannot be started without it.
void SetStreamTokenDir(std::string dir);
std::string StreamTokenDir();
// The channel's token file in `dir`: the channel with every byte outside
// [A-Za-z0-9_-] written as %XX, then ".token".
std::string StreamTokenPath(std::string_view dir, std::string_view channel);
// Writes the channel's token file (mode 0600, whole or not at all) in the
// token folder, creating the folder (0700); returns its path. No link is
// followed on the way, and the folder and its parent are held to what the
// daemon's start requires of them (base/ownership.h): a link in their place
// or another owner is refused, write access for group and others removed.
[[nodiscard]] base::Result<std::string> WriteStreamToken(std::string_view channel,
                                                         std::string_view token);
// Removes the channel's token file; a missing file or folder is no error.
void RemoveStreamToken(std::string_view channel);
// Removes the token file of a job that is going: the one its command reads
// (--token-file), when that is a file of the token folder; else its
// marker's channel's; else, for a name StreamJobName gives, that channel's.
// So the file goes also when the user edited the job's description.
void RemoveJobStreamToken(std::string_view name, const std::optional<std::string>& command,
                          const std::optional<std::string>& description);

}  // namespace vellicor::bloomberg
