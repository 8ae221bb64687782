// The daemon token: a secret in the configuration folder that only the
// user's own programs can read, presented as a bearer token to the routes
// that act with the user's full authority.
//
// The file `daemon-token` holds 64 lower-case hexadecimal characters and a
// line feed, mode 0600. The daemon creates it at start (`LoadOrCreate`); the
// client and the tray read it (`Read`). Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::daemontoken {

inline const base::Error ErrMalformed{"daemon token file is malformed"};

// Readers accept any trimmed content at least this long.
inline constexpr size_t kMinTokenLength = 32;

// `dir` joined with "daemon-token".
std::string Path(const std::string& dir);

// The token of the file, trimmed of white space. The file system's error
// when it cannot be read; ErrMalformed when shorter than kMinTokenLength.
[[nodiscard]] base::Result<std::string> Read(const std::string& dir);

// The token of the file when it is acceptable, else a new one written in
// its place. Acceptable means: readable by Read, a regular file (not a
// symbolic link) owned by this user and not readable or writable by group
// or others; any other file is replaced. The folder is created 0700 when
// missing. Errors of creating the folder or writing the file are returned.
[[nodiscard]] base::Result<std::string> LoadOrCreate(const std::string& dir);

// The token of an Authorization header value "Bearer <token>" (the word in
// any case), trimmed; empty when the header carries none.
std::string BearerFromHeader(std::string_view value);

// Whether the tokens are equal and not empty, in time that depends only on
// their length.
bool Equal(std::string_view presented, std::string_view real);

}  // namespace vellicor::daemontoken
