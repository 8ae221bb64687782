// Conversions from the job store to the API's run records (dto.h); jobs are
// written straight from the store's records.
// The rules a new or changed job must pass live in internal/jobcontrol.
//
// Pure functions; thread-safe.
#pragma once

#include "internal/apidto/dto.h"
#include "internal/store/store.h"

namespace vellicor::api {

// Without process identity and owner token, which are never shown.
apidto::RunDTO RunToDTO(const store::Run& run);

}  // namespace vellicor::api
