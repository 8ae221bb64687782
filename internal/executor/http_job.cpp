// HTTP jobs: one request per run on the shared client; the answer's status
// becomes the exit code (0 for 2xx, else the status; -1 without an answer).
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/executor/runner.h"

namespace vellicor::executor {

scheduler::ExecResult Runner::RunHTTP(const base::Context& ctx, const store::Job& job) {
  const std::string name = base::Quote(job.Name);
  if (!job.HTTPURL || job.HTTPURL->empty()) {
    return {-1, base::Errorf("job {}: empty http_url", name)};
  }
  httpclient::Request req;
  req.method = job.HTTPMethod && !job.HTTPMethod->empty() ? *job.HTTPMethod : "POST";
  req.url = *job.HTTPURL;
  if (job.HTTPPayload && !job.HTTPPayload->empty()) {
    if (auto parsed = base::json::Parse(*job.HTTPPayload); !parsed) {
      return {-1, parsed.error().Wrap(fmt::format("job {}: invalid http_payload JSON", name))};
    }
    // Sent exactly as stored, never re-encoded.
    req.body = *job.HTTPPayload;
    req.headers.Set("Content-Type", "application/json");
  }
  req.policy.timeout = http_timeout_;
  req.policy.max_redirects = kHTTPMaxRedirects;
  req.policy.discard_body = true;
  req.policy.max_body_bytes = httpclient::kMaxBodyLimit;
  if (auto st = httpclient::Client::Validate(req); !st) {
    return {-1, st.error().Wrap(fmt::format("job {}: build request", name))};
  }
  auto resp = http_client_->Do(ctx, req);
  // The answer is its status; a body that breaks off or outlasts the
  // time-out after it changes nothing.
  const int status = resp ? resp->status : httpclient::AnsweredStatus(resp.error());
  if (!resp && status == 0) {
    if (httpclient::KindOf(resp.error()) == httpclient::ErrorKind::kInvalidRequest) {
      return {-1, resp.error().Wrap(fmt::format("job {}: build request", name))};
    }
    return {-1, resp.error().Wrap(fmt::format("job {}: request failed", name))};
  }
  if (status >= 200 && status <= 299) return {0, std::nullopt};
  return {status, std::nullopt};
}

}  // namespace vellicor::executor
