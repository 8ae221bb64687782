// Conversions from the job store to the API's job and run records (dto.h).
// The rules a new or changed job must pass live in internal/jobcontrol.
//
// Pure functions; thread-safe.
#pragma once

#include "internal/api/dto.h"
#include "internal/store/store.h"

namespace vellicor::api {

JobDTO JobToDTO(const store::Job& job);
// Without process identity and owner token, which are never shown.
RunDTO RunToDTO(const store::Run& run);

}  // namespace vellicor::api
