#include "app/entry.hpp"

#include <fmt/format.h>
#include <string_view>
#include <system_error>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kEntryLogTarget = "qiv_desktop::entry";

// Failure texts quote outside input (arguments, file names, what other
// programs said); escaped, none of it can drive the terminal.
int fail(std::ostream& err, std::string_view text) {
  err << "qiv-desktop: " << escape_controls(text) << '\n';
  err.flush();
  return 1;
}

int fail(std::ostream& err, const EntryError& error, const std::filesystem::path& home) {
  if (error.kind == EntryErrorKind::build) return fail(err, fmt::format("opening {}: {}", home.string(), error.full_text()));
  return fail(err, error.full_text());
}

// The log lives in the home folder, which the entry must not create; until
// something else makes the folder there is no log. A log file that cannot be
// opened leaves the program without a log, except where something that is
// not a file of ours sits in its place: that is refused, and said.
std::expected<void, FileError> start_logging(const std::filesystem::path& home) {
  std::error_code ec;
  const auto folder = home.empty() ? std::filesystem::path(".") : home;
  if (!std::filesystem::is_directory(folder, ec)) return {};
  auto started = log::init(home);
  if (!started) {
    if (started.error().kind == FileErrorKind::refused) return std::unexpected(started.error());
    return {};
  }
  log::info(kEntryLogTarget, "starting", {{"home", home.string()}});
  if (folder_open_to_others(folder)) {
    log::warn(kEntryLogTarget, "the home folder can be read by other users; it is left as it is",
              {{"home", home.string()}});
  }
  return {};
}

// The entry's variables as the secret store reads them.
class LookupEnvironment final : public model::Environment {
 public:
  explicit LookupEnvironment(const EnvLookup& env) : env_(env) {}
  std::optional<std::string> raw(std::string_view name) const override { return env_(name); }

 private:
  const EnvLookup& env_;
};

std::optional<std::string> entry_url_from(const EnvLookup& env) {
  auto raw = env("QIV_ENTRY_URL");
  if (!raw) return std::nullopt;
  std::string text = utf8::is_valid(*raw) ? *raw : utf8::decode_lossy(*raw);
  auto trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// qiv-desktop hands every command line that opens a window to the window
// program before it gets here (opens_a_window), so it has no window seams.
template <class Seam>
const Seam& window_seam_of(const Seam& seam) {
  if (!seam) fatal("a command line that opens a window reached a program without the window");
  return seam;
}

int run_token_command(const EntrySeams& seams, const std::filesystem::path& home, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
  auto outcome = seams.token_command(home, args);
  switch (outcome.kind) {
    case TokenCommandOutcome::Kind::output:
      out << outcome.text << '\n';
      return 0;
    case TokenCommandOutcome::Kind::output_failure:
      if (!outcome.reason.empty()) (void)fail(err, outcome.reason);
      out << outcome.text << '\n';
      return 1;
    case TokenCommandOutcome::Kind::failure:
      return fail(err, outcome.text);
  }
  return 1;
}

}  // namespace

int devirir_main(std::span<const std::string> args, const EnvLookup& env, const EntrySeams& seams, std::ostream& out,
                 std::ostream& err) {
  // A contained-run child must not be touched by anything below, not even
  // the argument scan.
  auto child = seams.contained_run_child(args);
  if (!child) return fail(err, child.error().full_text());
  if (*child) return **child;

  seams.attach_parent_console();

  auto scanned = scan_command_line(args);
  if (!scanned) return fail(err, scanned.error().message);
  if (auto* stop = std::get_if<EarlyExit>(&*scanned)) {
    if (*stop == EarlyExit::help) {
      out << kUsageText << kHelpEnvironmentText;
    } else {
      out << kVersionText << '\n';
    }
    out.flush();
    // Help that never reached its reader (a closed or full output) is a
    // failure a script must be able to see.
    if (!out) return fail(err, "cannot write to the standard output");
    return 0;
  }
  const CommandLine& cl = std::get<CommandLine>(*scanned);

  // Checked before anything is opened, in token mode too: pairing settings
  // are only meaningful for a runtime served with access tokens.
  auto pairing = seams.hosted_pairing();
  if (!pairing) return fail(err, pairing.error().full_text());
  if (*pairing && !(cl.serve && cl.tokens)) return fail(err, "hosted account pairing requires --serve ADDR --tokens");

  const std::filesystem::path home = choose_home_folder(cl.store, env);
  if (auto logging = start_logging(home); !logging) return fail(err, logging.error().message);

  if (cl.token_arguments) return run_token_command(seams, home, *cl.token_arguments, out, err);

  // A served runtime is always this computer's; the saved connection is not
  // even looked at.
  if (!cl.serve) {
    auto decision = seams.connect_remote(ConnectRequest{home, cl.connect, cl.token, cl.local});
    if (!decision) return fail(err, decision.error().full_text());
    if (auto* here = std::get_if<ThisComputer>(&*decision); here && here->notice) err << *here->notice << '\n';
    if (auto* other = std::get_if<OtherRuntime>(&*decision)) {
      err << fmt::format("qiv-desktop: the window opens on {} (`--local` for this computer's runtime)\n", other->url);
      err.flush();
      auto code = window_seam_of(seams.open_remote_window)(*other);
      if (!code) return fail(err, code.error(), home);
      return *code;
    }
  }

  // Checked where it is named: a refused provider is neither saved nor built.
  if (auto refused = seams.model_refusal(cl.model)) return fail(err, *refused);
  auto choice = DevirirChoice::load(home);
  LaunchOptions options{.model = std::nullopt, .project = std::nullopt, .extra = std::nullopt, .resume = cl.resume};
  std::shared_future<std::expected<void, ChoiceError>> choice_saved;
  // Whatever ends the start, the save has ended by then.
  struct SaveEnded {
    const std::shared_future<std::expected<void, ChoiceError>>& saved;
    ~SaveEnded() {
      if (saved.valid()) saved.wait();
    }
  } save_ended{choice_saved};
  if (cl.model) {
    if (auto taken = choice->take_model(*cl.model); !taken) return fail(err, taken.error().message);
    // Saved while the app is built: its file's sync and its folder's came
    // before anything else of every start that named a model.
    choice_saved = std::async(std::launch::async, [choice] { return choice->save(); }).share();
    options.model = cl.model;
  } else {
    options.model = choice->model();
  }
  options.project = cl.project ? cl.project : choice->project();

  LocalLaunch launch{.home = home,
                     .options = std::move(options),
                     .choice = choice,
                     .serve = cl.serve,
                     .tokens = cl.tokens,
                     .access_file = std::nullopt,
                     .entry_url = std::nullopt,
                     .hosted_pairing = *pairing,
                     .secrets = {},
                     .choice_saved = choice_saved};
  if (cl.tokens) {
    // A runtime served with access tokens keeps its secrets sealed in the
    // home folder; one that cannot open them does not start.
    auto secrets = connect::SecretStore::open(home, LookupEnvironment(env));
    if (!secrets) return fail(err, EntryError(EntryErrorKind::secret_store, secrets.error().message), home);
    launch.secrets = std::move(*secrets);
    launch.access_file = home / "access.json";
    launch.entry_url = entry_url_from(env);
  }

  if (launch.serve) {
    log::info(kEntryLogTarget, "serving", {{"address", *launch.serve}});
    auto served = seams.serve(launch);
    if (!served) return fail(err, served.error(), home);
    return 0;
  }
  auto code = window_seam_of(seams.run_window)(launch);
  if (!code) return fail(err, code.error(), home);
  return *code;
}

}  // namespace qiv::app
