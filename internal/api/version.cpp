#include "internal/api/version.h"

namespace vellicor::api {
namespace {

// Written once by main before any thread, read-only afterwards.
std::string_view g_version = kDefaultVersion;

}  // namespace

std::string_view Version() { return g_version; }

void SetVersion(std::string_view version) { g_version = version; }

}  // namespace vellicor::api
