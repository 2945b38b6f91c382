/*
 * Answers /processes by letting the first word choose between the list, a stop and one process's
 * output. Wrong usage is the one error; a missing registry or an unknown id to stop gives an
 * ordinary reply with a muted or warning text. The command object only fetches the registry from
 * the chat's runtime and hands it on, so processes_view holds the logic and can run without a
 * chat.
 */
#include "qiv/interact/interaction/processes_command.hpp"

#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/limits.hpp"

namespace qiv::interact {

namespace {

// Builds one row of four cells per process, in the order the registry gives; nothing is sorted
// here.
Reply list_view(const proc::ProcessRegistry& registry) {
  Report report;
  const auto all = registry.list();
  if (all.empty()) {
    report.add_text("Nothing runs. Agents ask before they start a process.", Tone::muted);
    return Reply{std::move(report), std::nullopt};
  }
  std::vector<Row> rows;
  for (const auto& info : all) {
    Row row;
    row.cells.push_back({info.id, Tone::accent});
    row.cells.push_back({clip_line(info.command, kProcessCommandChars), Tone::normal});
    switch (info.state) {
      case proc::State::running:
        row.cells.push_back({"running", Tone::normal});
        break;
      case proc::State::ready:
        row.cells.push_back({"ready " + info.url.value_or(""), Tone::success});
        break;
      case proc::State::exited:
        // An ended process with no known exit code shows as -1.
        row.cells.push_back({"ended, exit " + std::to_string(info.code.value_or(-1)), Tone::muted});
        break;
      case proc::State::stopped:
        row.cells.push_back({"stopped", Tone::muted});
        break;
    }
    row.cells.push_back({info.folder.empty() ? info.project : info.project + "/" + info.folder, Tone::muted});
    // Only a live process gets a row command, so an ended row offers nothing to stop.
    if (info.state == proc::State::running || info.state == proc::State::ready) {
      row.command = "/processes stop " + info.id;
    }
    rows.push_back(std::move(row));
  }
  // The four columns must match the four cells pushed for each row above.
  report.add_table(std::vector<Column>(4), std::move(rows));
  return Reply{std::move(report), std::nullopt};
}

}  // namespace

std::expected<Reply, std::string> processes_view(proc::ProcessRegistry* registry, std::string_view args) {
  if (registry == nullptr) {
    Report report;
    report.add_text("This app does not let agents start processes.", Tone::muted);
    return Reply{std::move(report), std::nullopt};
  }
  const std::string_view trimmed = trim_unicode_whitespace(args);
  // Only a space separates words. `stop  p3` splits at 4 and the rest is trimmed to `p3`, but
  // `p1<tab>tail` stays one word and is looked up as an id. With no space, npos makes `first` the
  // whole text.
  const auto space = trimmed.find(' ');
  const std::string_view first = trimmed.substr(0, space);
  const std::string_view rest =
      space == std::string_view::npos ? std::string_view() : trim_unicode_whitespace(trimmed.substr(space + 1));
  if (first.empty() || first == "list") return list_view(*registry);
  if (first == "stop" && !rest.empty()) {
    Report report;
    // The registry also finds processes that have ended, so a missing entry means the id is
    // unknown.
    const auto entry = registry->find(rest);
    if (!entry) {
      report.add_text("No process `" + std::string(rest) + "`.", Tone::warning);
      return Reply{std::move(report), std::nullopt};
    }
    // One that has already ended is not stopped again, and the answer reads the same.
    if (entry->is_live()) registry->stop(rest);
    // Uses the command's shown form, in which keys are redacted.
    report.add_text("Stopped " + std::string(rest) + " `" + entry->fixed().shown_command + "`.", Tone::success);
    return Reply{std::move(report), std::nullopt};
  }
  // A lone `stop` must not be looked up as an id. An unknown id falls through to the usage error.
  if (rest.empty() && first != "stop") {
    if (const auto info = registry->info(first)) {
      Report report;
      report.add_heading(info->id + " " + info->command);
      std::string output = registry->output_tail(first, kProcessOutputChars).value_or("");
      // Output of nothing but blanks counts as none, so the reply never has an empty body.
      if (trim_unicode_whitespace(output).empty()) output = "(no output yet)";
      report.add_text(std::move(output), Tone::normal);
      return Reply{std::move(report), std::nullopt};
    }
  }
  return std::unexpected("usage: /processes [stop <id> | <id>]");
}

namespace {

class ProcessesCommand final : public ChatCommand {
 public:
  explicit ProcessesCommand(const BuiltinCommandRow& row) : row_(row) {}
  std::string name() const override { return std::string(row_.name); }
  std::string summary() const override { return std::string(row_.summary); }
  std::string usage() const override { return std::string(row_.usage); }
  std::expected<Reply, std::string> run(Interaction& engine, std::string_view args, std::stop_token) const override {
    return processes_view(engine.runtime().runtime().processes.get(), args);
  }

 private:
  // A reference, not a copy: the row must outlive the command.
  const BuiltinCommandRow& row_;
};

}  // namespace

SharedCommand processes_command(const BuiltinCommandRow& row) { return std::make_shared<ProcessesCommand>(row); }

}  // namespace qiv::interact
