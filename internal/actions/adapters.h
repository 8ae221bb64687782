// The relay's view of the job-control and status services: their answers
// as the JSON the relay sends, their errors as the relay's own.
#pragma once

#include "internal/actions/actions.h"

namespace vellicor::jobcontrol {
class Service;
}
namespace vellicor::status {
class Service;
}

namespace vellicor::actions {

class JobControlOf final : public JobControl {
 public:
  // REQUIRES: svc outlives this object.
  explicit JobControlOf(jobcontrol::Service& svc) : svc_(svc) {}
  base::Result<std::vector<std::string>> List() override;
  base::Result<std::string> Get(const std::string& job_id) override;
  base::Result<std::string> SetEnabled(const std::string& job_id, bool enabled) override;
  base::Result<std::string> Resolve(std::string_view selector) override;
  base::Result<std::string> CreateDraft(std::string_view draft) override;
  base::Result<std::string> UpdateDraft(const std::string& job_id, std::string_view draft) override;
  base::Result<std::string> Validate(const std::string& job_id) override;
  void NotifyChange() override;

 private:
  jobcontrol::Service& svc_;
};

class StatusOf final : public StatusSource {
 public:
  // REQUIRES: svc outlives this object.
  explicit StatusOf(const status::Service& svc) : svc_(svc) {}
  base::Result<std::string> Get(const std::string& job_id) override;
  base::Result<std::string> List() override;
  base::Result<std::string> Runs(const std::string& job_id, const std::string& cursor,
                                 int64_t limit) override;

 private:
  const status::Service& svc_;
};

}  // namespace vellicor::actions
