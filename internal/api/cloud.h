// Helpers of the routes in cloud.cpp that their tests reach directly.
#pragma once

#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::api {

// The QR code of the whole value (a NUL included) at error correction
// level M exactly.
base::Result<qrcodegen::QrCode> EncodeQR(std::string_view value);

// What the user is shown of a sign-in error: the text without its leading
// "clerkauth: " and, when the rest names a step ("POST /v1/...: "), without
// everything up to and including the first ": ". Other texts stay whole.
std::string CleanClerkErr(std::string_view text);

}  // namespace vellicor::api
