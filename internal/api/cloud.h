// Helpers of the routes in cloud.cpp that their tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::api {

// What the user is shown of a sign-in error: the text without its leading
// "clerkauth: " and, when the rest names a step ("POST /v1/...: "), without
// everything up to and including the first ": ". Other texts stay whole.
std::string CleanClerkErr(std::string_view text);

}  // namespace vellicor::api
