/*
 * Hands out the compiled-in icon bytes without copying them.
 */
#include "internal/tray/icon.h"

#include "vellicor/tray_icon.inc"

namespace vellicor::tray {

// Drops the literal's closing NUL; zero bytes inside the image rule out strlen.
std::string_view Icon() { return {kIconICO, sizeof kIconICO - 1}; }

}  // namespace vellicor::tray
