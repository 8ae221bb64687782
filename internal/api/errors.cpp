/*
 * Turns the errors of the services into HTTP answers: a table scan picks the status, and that
 * status then decides the text of the body.
 */
#include "internal/api/errors.h"

#include "internal/jobcontrol/rules.h"
#include "internal/jobcontrol/service.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::api {

int StatusOf(const base::Error& e) {
  struct Row {
    const base::Error* error;
    int status;
  };
  // Rows hold addresses, not copies, so building the table never reads an error object that may
  // not be initialized yet.
  static const Row kTable[] = {
      {&store::ErrNotFound, 404},
      {&store::ErrNameExists, 409},
      {&store::ErrJobEnabled, 409},
      {&store::ErrJobHasOpenRun, 409},
      {&jobcontrol::ErrRunConflict, 409},
      {&scheduler::ErrNotRunning, 409},
      {&scheduler::ErrOwnershipUnverified, 409},
      {&jobcontrol::ErrInvalid, 422},
      {&scheduler::ErrNoTrackablePID, 422},
  };
  for (const Row& row : kTable) {
    if (e.Is(*row.error)) return row.status;
  }
  return 500;
}

Response JobErrorResponse(const base::Error& e) {
  const int status = StatusOf(e);
  // Tests the status and not the error, so whatever maps to 404 gets this fixed text.
  if (status == 404) return ErrorResponse(404, "job not found");
  return ErrorResponse(status, e.message());
}

}  // namespace vellicor::api
