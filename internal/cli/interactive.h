// The full-screen commands of the interactive prompt: the job browser of
// /jobs with its field screen, the job picker of /edit, the command list of
// /help, and the /options and /theme editors; all on the screens of
// screens.h.
//
// Not thread-safe: they run on the client's command thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apidto/dto.h"
#include "internal/cli/screens.h"
#include "internal/cli/session.h"

namespace vellicor::cli {

class TerminalScreens : public Screens {
 public:
  explicit TerminalScreens(Console& out, ScreenTerminal::ReaderFactory readers = {})
      : term_(out, std::move(readers)) {}

  void JobsBrowser(Session& s) override;
  void EditPicker(Session& s) override;
  void HelpList(Session& s, std::string_view filter) override;
  void OptionsEditor(Session& s) override;
  void ThemeEditor(Session& s) override;
  void WaitForKey() override { term_.WaitForKey(); }

  ScreenTerminal& terminal() { return term_; }

 private:
  ScreenTerminal term_;
};

// The rows of a job's field screen.
std::vector<DetailField> JobDetailFields(const apidto::JobDTO& job);
// Steps a flag or the overlap policy of `job` through the daemon; false
// when the request failed. On success `job` is the daemon's answer and the
// row shows its value.
bool CycleJobField(Session& s, apidto::JobDTO& job, DetailField& field, int direction);
// Edits a text field in the one-line editor and sends it; false when the
// request failed.
bool EditJobField(Session& s, ScreenTerminal& term, apidto::JobDTO& job, DetailField& field);

// What the job picker puts into the prompt for a job: "/edit", the name in
// double quotes (single quotes when it holds a double quote) and a blank.
// nullopt when the name holds both kinds of quote: no quoting of /edit can
// carry it, and a cut name could match another job.
std::optional<std::string> PickerInsertText(std::string_view name);

}  // namespace vellicor::cli
