/*
 * Lets a person link and unlink accounts for agents from the chat and shows the resulting
 * capabilities. Connecting obtains a sign-in address, opens it or prints it, and returns while the
 * sign-in is finished on a background thread; disconnecting runs to its end within the call. On
 * success both finish by building the list afresh from the connections, the namespaces and the
 * plugins, so it reflects the moment after the action. An error returns its text alone, without
 * the list.
 */
#include "qiv/interact/commands/connect_commands.hpp"

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/capabilities.hpp"
#include "qiv/interact/interaction/engine.hpp"

namespace qiv::interact {

namespace {

// Every case fills three cells, matching the three columns of capabilities_list_view. There is no
// default, so a new state without a case of its own would give a row with no cells.
Row list_row(const connect::CapabilityView& view) {
  const auto& row = view.row;
  Row out;
  switch (row.state) {
    case connect::CapabilityState::ready:
      out.cells = {{"\u2713", Tone::success},
                   {row.label, Tone::normal},
                   {row.account ? row.says + " \u00b7 " + *row.account : row.says, Tone::muted}};
      out.tone = Tone::success;
      // A ready capability that cannot be switched is listed without a command.
      if (view.can_switch) out.command = "/disconnect " + row.id;
      break;
    // Never connected and switched off share a row because the same /connect command answers both.
    case connect::CapabilityState::connect:
    case connect::CapabilityState::off:
      out.cells = {{"\u25cb", Tone::accent},
                   {row.label, Tone::normal},
                   {fmt::format("{} \u00b7 /connect {}", row.says, row.id), Tone::muted}};
      out.tone = Tone::normal;
      out.command = "/connect " + row.id;
      break;
    case connect::CapabilityState::unavailable:
      out.cells = {{"!", Tone::warning},
                   {row.label, Tone::normal},
                   {row.says + " \u00b7 " + row.why.value_or(""), Tone::muted}};
      out.tone = Tone::warning;
      break;
  }
  return out;
}

// The chat's list as of now, after whatever the command changed.
Report listing(const Interaction& engine) {
  // The local name hides the namespace qiv for the rest of this function, so a qualified qiv::
  // name would not refer to the runtime object; the calls below stay unqualified.
  const auto& qiv = engine.runtime().runtime();
  return capabilities_list_view(capabilities_view(qiv.connections.get(), namespaces_at_hand(qiv, engine.project().id),
                                                  qiv.plugins.get()));
}

// A class of its own because the sign-in threads have to outlive the run that started them, and a
// plain body function has nowhere to keep them. The thread set is mutable since run is const. The
// row is held by reference and must outlive the command.
class ConnectCommand final : public ChatCommand {
 public:
  explicit ConnectCommand(const BuiltinCommandRow& row) : row_(row) {}
  std::string name() const override { return std::string(row_.name); }
  std::string summary() const override { return std::string(row_.summary); }
  std::string usage() const override { return std::string(row_.usage); }
  // The stop token is left unnamed: stopping this run does not end a sign-in already started, as
  // its thread belongs to the command.
  std::expected<Reply, std::string> run(Interaction& engine, std::string_view args, std::stop_token) const override {
    const std::string_view name = trim_unicode_whitespace(args);
    Report report;
    if (!name.empty()) {
      // This program has no Computer to turn on, so "computer" is refused
      // as a capability that needs no account.
      const auto url = capability_connect_start(name, engine.runtime().runtime().connections,
                                                [this](std::string thread, ThreadBody body) {
                                                  // Reduces the result of the spawn to whether the
                                                  // thread started, which is all the callback reports.
                                                  return completions_.spawn(std::move(thread), std::move(body))
                                                      .has_value();
                                                });
      if (!url) return std::unexpected(url.error());
      // When no browser can be opened, the person gets the address to open by hand; that is a
      // normal reply, not an error.
      if (engine.link_opener()->open(*url)) {
        report.add_text("Opened the sign-in in your browser. Once you allow it there, the capability is ready for "
                        "the next turn.",
                        Tone::success);
      } else {
        report.add_text("Open this page to sign in, then come back:\n" + *url, Tone::normal);
      }
    }
    // The run does not wait for the sign-in, so the capability just asked for can still be shown
    // as one to connect.
    report.append_blocks(listing(engine).blocks);
    return Reply{std::move(report), std::nullopt};
  }

 private:
  const BuiltinCommandRow& row_;
  // The sign-ins this command started, each finished in the background and
  // stopped with the chat's commands.
  mutable ThreadSet completions_;
};

// Keeps no state between runs and has the signature of a CommandBody, so the generic body command
// can serve it. Here the stop token is passed on, because the work happens inside the call.
std::expected<Reply, std::string> disconnect_run(Interaction& engine, std::string_view args, std::stop_token stop) {
  const std::string_view name = trim_unicode_whitespace(args);
  if (name.empty()) return std::unexpected(std::string("usage: /disconnect <capability>"));
  // Without a Computer in this program, "computer" is disconnected like any
  // name, and no account serves it.
  auto gone = connect::capability_disconnect_run(name, engine.runtime().runtime().connections, std::move(stop));
  if (!gone) return std::unexpected(gone.error().message);
  Report report;
  // A result whose revoked flag is not set is still answered as a reply, only in the warning tone.
  report.add_text(connect::disconnected_reply(*gone), gone->revoked ? Tone::success : Tone::warning);
  report.append_blocks(listing(engine).blocks);
  return Reply{std::move(report), std::nullopt};
}

}  // namespace

Report capabilities_list_view(const std::vector<connect::CapabilityView>& views) {
  Report report;
  if (views.empty()) {
    report.add_text("This app gives its agents no capabilities yet.", Tone::muted);
    return report;
  }
  std::vector<Row> rows;
  for (const auto& view : views) rows.push_back(list_row(view));
  // Three default columns for mark, label and detail; the count has to change together with the
  // cells in list_row.
  report.add_table(std::vector<Column>(3), std::move(rows));
  return report;
}

SharedCommand connect_command(const BuiltinCommandRow& row) { return std::make_shared<ConnectCommand>(row); }

SharedCommand disconnect_command(const BuiltinCommandRow& row) { return body_command(row, disconnect_run); }

}  // namespace qiv::interact
