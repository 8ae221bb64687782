#include "internal/web/web.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/web/index.h"

namespace vellicor::web {

namespace {

const std::vector<File>& Tree() {
  static const std::vector<File> files = [] {
    std::vector<File> out;
    out.reserve(internal::kIndexSize);
    for (size_t i = 0; i < internal::kIndexSize; ++i) {
      const internal::IndexEntry& e = internal::kIndex[i];
      out.push_back(
          File{e.path, e.mime, std::string_view(e.begin, static_cast<size_t>(e.end - e.begin))});
    }
    // The index is written sorted; sorting again costs nothing at this
    // size and keeps Find right whatever order the build used.
    std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

// The first file whose path is not less than `path`.
std::vector<File>::const_iterator LowerBound(std::string_view path) {
  const auto& tree = Tree();
  return std::lower_bound(tree.begin(), tree.end(), path,
                          [](const File& f, std::string_view p) { return f.path < p; });
}

std::string Sha256Tag(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Half the digest is plenty to tell two versions of a file apart.
  for (unsigned int i = 0; i < len / 2; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

}  // namespace

std::span<const File> Files() { return Tree(); }

const File* Find(std::string_view path) {
  auto it = LowerBound(path);
  if (it == Tree().end() || it->path != path) return nullptr;
  return &*it;
}

bool IsDir(std::string_view path) {
  if (path.empty()) return true;
  const std::string prefix = std::string(path) + "/";
  auto it = LowerBound(prefix);
  return it != Tree().end() && it->path.starts_with(prefix);
}

std::vector<std::string> List(std::string_view dir) {
  std::vector<std::string> names;
  if (!IsDir(dir)) return names;
  const std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  for (auto it = LowerBound(prefix); it != Tree().end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    const size_t slash = rest.find('/');
    std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    // Files of one folder are contiguous in sorted order, so a repeated
    // folder name is always the previous one.
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string_view ETag(const File& file) {
  const auto& tree = Tree();
  static const std::unique_ptr<std::once_flag[]> once(new std::once_flag[tree.size()]);
  static const std::unique_ptr<std::string[]> tags(new std::string[tree.size()]);
  const size_t i = static_cast<size_t>(&file - tree.data());
  std::call_once(once[i], [&] { tags[i] = Sha256Tag(file.data); });
  return tags[i];
}

std::optional<std::string> Read(const std::string& path) {
  const File* f = Find(path);
  if (f == nullptr) return std::nullopt;
  return std::string(f->data);
}

}  // namespace vellicor::web
