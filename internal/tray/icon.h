// The status item's icon: an ICO image holding PNG renderings at 16, 32,
// 48 and 256 pixels of an orange rounded square with the mark "VL" in
// black. Drawn on each call (the tray asks once) by a small rasteriser of our own, so
// that no image file has to travel with the program.
#pragma once

#include <string>

namespace vellicor::tray {

// The ICO file's bytes.
std::string Icon();

}  // namespace vellicor::tray
