/*
 * Copies a stored run into its API form; a field not assigned here keeps the DTO's initial value.
 */
#include "internal/api/records.h"

namespace vellicor::api {

apidto::RunDTO RunToDTO(const store::Run& r) {
  apidto::RunDTO d;
  d.ID = r.ID;
  d.JobID = r.JobID;
  d.Status = r.Status;
  d.ExitCode = r.ExitCode;
  d.PID = r.PID;
  d.StartedAt = r.StartedAt;
  d.FinishedAt = r.FinishedAt;
  d.TriggeredBy = r.TriggeredBy;
  return d;
}

}  // namespace vellicor::api
