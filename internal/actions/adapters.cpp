/*
 * Forwards the relay's job-control and status calls to the services it holds by reference and
 * converts what comes back. Jobs, reports and status documents leave as JSON text, while a
 * resolved selector leaves as the bare job id. Draft text is decoded before the service is called,
 * so a draft that fails decoding never reaches it. Errors pass through a translator where the
 * relay has its own error for the case, and otherwise travel unchanged.
 */
#include "internal/actions/adapters.h"

#include "internal/jobcontrol/draft.h"
#include "internal/jobcontrol/rules.h"
#include "internal/jobcontrol/service.h"
#include "internal/status/status.h"

namespace vellicor::actions {
namespace {

// A refused draft keeps its text and lists its messages for `details`.
base::Error DraftError(const base::Error& e) {
  // Serves errors from decoding and from the service alike. One without validation messages, such
  // as a refusal because the job is enabled, is returned as it came.
  std::vector<std::string> messages = jobcontrol::ValidationErrors(e);
  if (messages.empty()) return e;
  return base::Error::WithPayload(e.message(), ValidationMessages{std::move(messages)});
}

// Swaps the status service's two errors for the relay's errors of the same name, which belong to
// another namespace and would not match otherwise.
base::Error StatusError(const base::Error& e) {
  if (e.Is(status::ErrJobNotFound)) return ErrJobNotFound;
  if (e.Is(status::ErrInvalidCursor)) return ErrInvalidCursor;
  return e;
}

// Carries an error over untouched, so Get and SetEnabled report the service's own error.
template <typename T>
base::Result<std::string> View(const base::Result<T>& job) {
  if (!job) return base::Unexpected(job.error());
  return jobcontrol::JobView(*job);
}

}  // namespace

base::Result<std::vector<std::string>> JobControlOf::List() {
  VL_ASSIGN_OR_RETURN(auto jobs, svc_.List());
  std::vector<std::string> views;
  views.reserve(jobs.size());
  for (const store::Job& job : jobs) views.push_back(jobcontrol::JobView(job));
  return views;
}

base::Result<std::string> JobControlOf::Get(const std::string& job_id) {
  return View(svc_.Get(job_id));
}

base::Result<std::string> JobControlOf::SetEnabled(const std::string& job_id, bool enabled) {
  return View(svc_.SetEnabled(job_id, enabled));
}

base::Result<std::string> JobControlOf::Resolve(std::string_view selector) {
  auto job = svc_.Resolve(selector);
  if (job) return job->ID;
  const base::Error& e = job.error();
  // Only a failed match is translated: Ambiguous picks between several matches and none, and the
  // service's message is kept. Other failures, such as one from the store, pass as they are.
  if (const auto* r = e.As<jobcontrol::ResolveError>()) {
    return base::Unexpected((r->Ambiguous ? ErrAmbiguousJob : ErrNoJobMatch).WrapAs(r->Message));
  }
  return base::Unexpected(e);
}

base::Result<std::string> JobControlOf::CreateDraft(std::string_view draft) {
  auto decoded = jobcontrol::DecodeDraft(draft);
  if (!decoded) return base::Unexpected(DraftError(decoded.error()));
  auto job = svc_.CreateDraft(*decoded);
  if (!job) return base::Unexpected(DraftError(job.error()));
  return jobcontrol::JobView(*job);
}

base::Result<std::string> JobControlOf::UpdateDraft(const std::string& job_id,
                                                    std::string_view draft) {
  auto decoded = jobcontrol::DecodeDraft(draft);
  if (!decoded) return base::Unexpected(DraftError(decoded.error()));
  auto job = svc_.UpdateDraft(job_id, *decoded);
  if (!job) return base::Unexpected(DraftError(job.error()));
  return jobcontrol::JobView(*job);
}

base::Result<std::string> JobControlOf::Validate(const std::string& job_id) {
  VL_ASSIGN_OR_RETURN(auto report, svc_.Validate(job_id));
  return jobcontrol::ToJSON(report);
}

void JobControlOf::NotifyChange() { svc_.NotifyChange(); }

base::Result<std::string> StatusOf::Get(const std::string& job_id) {
  auto doc = svc_.Get(job_id);
  if (!doc) return base::Unexpected(StatusError(doc.error()));
  return status::ToJSON(*doc);
}

base::Result<std::string> StatusOf::List() {
  auto doc = svc_.List();
  if (!doc) return base::Unexpected(StatusError(doc.error()));
  return status::ToJSON(*doc);
}

base::Result<std::string> StatusOf::Runs(const std::string& job_id, const std::string& cursor,
                                         int64_t limit) {
  auto doc = svc_.Runs(job_id, cursor, limit);
  if (!doc) return base::Unexpected(StatusError(doc.error()));
  return status::ToJSON(*doc);
}

}  // namespace vellicor::actions
