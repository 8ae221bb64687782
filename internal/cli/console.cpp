#include "internal/cli/console.h"

#include "internal/cli/text.h"

namespace vellicor::cli {

using termstyle::Style;

CellTable& CellTable::Headers(const std::vector<std::string>& cells) {
  std::vector<std::string> clean;
  clean.reserve(cells.size());
  for (const auto& c : cells) clean.push_back(Clean(c));
  table_.Headers(std::move(clean));
  return *this;
}

CellTable& CellTable::Row(const std::vector<std::string>& cells) {
  std::vector<std::string> clean;
  clean.reserve(cells.size());
  for (const auto& c : cells) clean.push_back(Clean(c));
  table_.Row(std::move(clean));
  return *this;
}

void Console::Line(std::string_view text) {
  std::string s(text);
  s += '\n';
  output_.Write(s);
}

std::string Console::Paint(const Style& style, std::string_view text) const {
  return style.Render(Clean(text), profile());
}

std::string Console::Paint(termstyle::Color fg, std::string_view text) const {
  return Paint(Style().Foreground(fg), text);
}

std::string Console::Plain(std::string_view text) { return Clean(text); }

void Console::PrintErr(std::string_view message) {
  had_error_ = true;
  if (quiet_) {
    quiet_error_.assign(message);
    return;
  }
  Line(Paint(palette_.error_style(), message));
}

void Console::PrintWarn(std::string_view message) { Line(Paint(palette_.warn(), message)); }

void Console::PrintDim(std::string_view message) { Line(Paint(palette_.dim(), message)); }

void Console::PrintSuccess(std::string_view message) {
  Line(Paint(palette_.success_style(), message));
}

std::string Console::Panel(std::string_view title, std::string_view body) const {
  return termstyle::Panel(Clean(title), body, palette_.title(), palette_.panel_border(), profile());
}

std::string Console::KVPanel(std::string_view title, const std::vector<KeyValue>& rows) const {
  const Style label = Style().Foreground(palette_.info()).Width(kLabelWidth);
  std::string body;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += '\n';
    body += label.Render(Clean(rows[i].label), profile());
    const Style value = rows[i].color ? Style().Foreground(*rows[i].color) : palette_.white();
    body += value.Render(Clean(rows[i].value), profile());
  }
  return Panel(title, body);
}

Style Console::HeaderCellStyle() const {
  return Style().Bold().Foreground(palette_.info()).PaddingRight(1);
}

Style Console::PlainCellStyle(termstyle::Color c) const {
  return Style().Foreground(c).PaddingRight(1);
}

}  // namespace vellicor::cli
