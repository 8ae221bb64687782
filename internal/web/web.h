// The page tree the daemon serves: the dashboard, its shared assets and the
// personality theme assets, carried inside the executable.
//
// The tree is fixed when the executable is built and never changes; every
// function here only reads it and may be called from any thread. Paths are
// relative to the tree's root and use "/" ("dashboard/index.html"); folders
// are named without a trailing "/", the root as "".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::web {

struct File {
  std::string_view path;
  std::string_view mime;  // the Content-Type to serve it with
  std::string_view data;  // lives as long as the program
};

// Every file, sorted by path.
std::span<const File> Files();

// The file at exactly that path; null when the tree holds none.
const File* Find(std::string_view path);

// Whether the path names a folder of the tree (the root "" always does).
bool IsDir(std::string_view path);

// The names of a folder's direct entries, sorted, folders with a trailing
// "/"; empty when it is no folder.
std::vector<std::string> List(std::string_view dir);

// A strong validator of the file's bytes, quoted as HTTP wants it; worked
// out on first use and kept.
std::string_view ETag(const File& file);

// The file's bytes; nullopt when the tree holds no such file. The reader of
// the personality theme assets.
std::optional<std::string> Read(const std::string& path);

}  // namespace vellicor::web
