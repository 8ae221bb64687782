// The daemon's business-day fetch, kept apart from the gate so that the gate
// itself needs nothing of the cloud link.
#include "internal/runnerid/runnerid.h"
#include "internal/scheduler/businessday.h"

namespace vellicor::scheduler {

BusinessDayFetch NewBusinessDayFetch(runnerid::Store& identities) {
  return [&identities](const base::Context& ctx, const store::Job& job, const std::string& calendar,
                       const std::string& date) {
    return identities.BusinessDay(ctx, job.SecretsOrgSlug.value_or(""), calendar, date);
  };
}

}  // namespace vellicor::scheduler
