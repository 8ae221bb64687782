// The status item's icon: an ICO image holding PNG renderings at 16, 32,
// 48 and 256 pixels of an orange rounded square with the mark "VL" in
// black. Drawn at build time (icongen/) and compiled in.
#pragma once

#include <string_view>

namespace vellicor::tray {

// The ICO file's bytes, in the program's read-only data.
std::string_view Icon();

}  // namespace vellicor::tray
