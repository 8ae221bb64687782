// For the client's tests: a Session that prints into a string and talks to
// a loopback fake of the daemon's API.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/apidto/dto.h"
#include "internal/cli/session.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/termstyle/style.h"

namespace vellicor::cli::testing {

class TestSession {
 public:
  explicit TestSession(termstyle::Profile profile = termstyle::Profile::kNone) {
    auto server = fakebackend::Server::Start();
    if (!server) {
      ADD_FAILURE() << "fake daemon: " << server.error().message();
      std::abort();
    }
    server_ = std::move(*server);
    session_ = std::make_unique<Session>(
        termstyle::Output(profile, [this](std::string_view s) { printed_ += s; }), Preferences{},
        "127.0.0.1", server_->port());
  }

  Session& s() { return *session_; }
  fakebackend::Server& daemon() { return *server_; }
  // What was printed since the last call.
  std::string Take() { return std::exchange(printed_, ""); }

  // Scripts GET /api/jobs with these jobs.
  void ServeJobs(const std::vector<apidto::JobDTO>& jobs) {
    server_->On("GET", "/api/jobs", fakebackend::JSONReply(200, apidto::ToJSON(jobs)));
  }

 private:
  std::string printed_;
  std::unique_ptr<fakebackend::Server> server_;
  std::unique_ptr<Session> session_;
};

// A panel as printed without colour: the title, then the lines (as the
// table or key-value rows render them) in a rounded box, and a line feed.
inline std::string Boxed(std::string_view title, const std::vector<std::string>& lines) {
  int width = 0;
  for (const auto& l : lines) width = std::max(width, termstyle::VisibleWidth(l));
  std::string rule;
  for (int i = 0; i < width + 2; ++i) rule += "─";
  std::string out = std::string(title) + "\n╭" + rule + "╮\n";
  for (const auto& l : lines) out += "│ " + termstyle::PadRight(l, width) + " │\n";
  return out + "╰" + rule + "╯\n";
}

inline apidto::JobDTO Job(std::string id, std::string name) {
  apidto::JobDTO j;
  j.ID = std::move(id);
  j.Name = std::move(name);
  j.TriggerType = "command";
  j.Command = "true";
  j.ScheduleType = "manual";
  j.OverlapPolicy = "skip";
  j.Kind = "batch";
  j.RestartPolicy = "never";
  j.Enabled = true;
  return j;
}

}  // namespace vellicor::cli::testing
