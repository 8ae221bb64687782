#include "internal/base/memory.h"

#include <malloc.h>

namespace vellicor::base {

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace vellicor::base
