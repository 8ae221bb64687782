// The one table from the errors of the services behind the routes to HTTP
// statuses: an unknown record 404; a name clash or a state in the way (an
// enabled job, a run in the way, a run that cannot be stopped) 409; input
// the rules refuse 422; anything else 500.
#pragma once

#include "internal/api/http.h"
#include "internal/base/error.h"

namespace vellicor::api {

int StatusOf(const base::Error& e);

// {"detail": text} with StatusOf(e): "job not found" for a missing job,
// else the error's own text.
Response JobErrorResponse(const base::Error& e);

}  // namespace vellicor::api
