/*
 * Turns the steps a start of the program may take into callable seams, and answers a few questions
 * about the start from its arguments and environment. The closures from serve_seam and window_seam
 * run build_local_app when launched, so the server or window receives only an application that was
 * built. program_seams fills an EntrySeams with such closures over one environment lookup.
 * Failures come back as an EntryError whose kind tells the stage that failed.
 */
#include "app/seams.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <ranges>
#include <variant>

#include "app/builder.hpp"
#include "app/connection.hpp"
#include "app/hosted_pairing.hpp"
#include "app/token_command.hpp"
#include "qiv/connect/secrets/keychain.hpp"
#include "qiv/exec/entry.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/places/remote/visit_page.hpp"
#include "qiv/ui/serve/serve_app.hpp"

namespace qiv::app {

bool opens_a_window(std::span<const std::string> args) {
  if (!args.empty() && args.front() == kContainedRunFlag) return false;
  auto scanned = scan_command_line(args);
  if (!scanned) return false;
  const auto* cl = std::get_if<CommandLine>(&*scanned);
  // A scan can succeed with something other than a CommandLine; cl is then null and the answer is
  // false. The null test stands first because the other two read through cl.
  return cl && !cl->serve && !cl->token_arguments;
}

std::expected<ui::DevirirApp, EntryError> build_local_app(const LocalLaunch& launch) {
  auto app = devirir_build(launch.home, launch.options, launch.secrets);
  if (launch.choice_saved.valid()) {
    // get() waits until the choice is saved; valid() guards it, as a future without shared state
    // must not be waited on. This check precedes the build's own, so when both failed the caller
    // hears of the save, with kind `model`.
    if (const auto& saved = launch.choice_saved.get(); !saved)
      return std::unexpected(EntryError(EntryErrorKind::model, saved.error().message));
  }
  if (!app) return std::unexpected(EntryError(EntryErrorKind::build, app.error().text()));
  if (launch.access_file) app->set_access_file(*launch.access_file);
  if (launch.entry_url) app->set_entry_url(*launch.entry_url);
  if (launch.hosted_pairing) app->set_hosted_pairing(*launch.hosted_pairing);
  return std::move(*app);
}

std::function<std::expected<void, EntryError>(const LocalLaunch&)> serve_seam(ServeApp serve) {
  return [serve = std::move(serve)](const LocalLaunch& launch) -> std::expected<void, EntryError> {
    auto app = QIV_TRY(build_local_app(launch));
    return serve(app, launch.serve.value_or(""));
  };
}

std::function<std::expected<int, EntryError>(const LocalLaunch&)> window_seam(WindowApp window) {
  return [window = std::move(window)](const LocalLaunch& launch) -> std::expected<int, EntryError> {
    auto app = QIV_TRY(build_local_app(launch));
    return window(app);
  };
}

std::function<std::expected<int, EntryError>(const OtherRuntime&)> remote_window_seam(RemoteWindowApp window,
                                                                                      std::ostream& err) {
  // The stream is held by reference and must outlive the returned function; the window is moved in
  // and lives with it.
  return [window = std::move(window), &err](const OtherRuntime& runtime) -> std::expected<int, EntryError> {
    auto code = ui::remote_visit_page(runtime.url, runtime.token, window, err);
    if (!code) return std::unexpected(EntryError(EntryErrorKind::window, code.error().full_text()));
    return *code;
  };
}

std::unique_ptr<os::Subreaper> adopt_descendants(std::span<const std::string> args) {
  if (!args.empty() && args.front() == kContainedRunFlag) return nullptr;
  auto adopted = os::Subreaper::adopt();
  return adopted ? std::move(*adopted) : nullptr;
}

namespace {

// Whether `text` is a whole number from 1 up, as the C library reads an
// arena limit (it passes over anything else).
bool names_an_arena_limit(std::string_view text) {
  // The second test turns away zeros alone: "0" and "000" fail, "08" passes. A sign or a space
  // already fails the first.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }) &&
         text.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

std::optional<int> allocator_arena_limit(const EnvLookup& env) {
  // A value that names no limit does not settle the matter: with "two" here the search goes on to
  // the tunables.
  if (const auto given = env("MALLOC_ARENA_MAX"); given && names_an_arena_limit(*given)) return std::nullopt;
  if (const auto tunables = env("GLIBC_TUNABLES")) {
    constexpr std::string_view kName = "glibc.malloc.arena_max=";
    for (const auto part : std::views::split(std::string_view(*tunables), ':')) {
      const std::string_view setting(part.begin(), part.end());
      // The name is compared with its equals sign, so the remainder is the value alone: in
      // "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8" the second part leaves "8", and the
      // answer is none.
      if (setting.starts_with(kName) && names_an_arena_limit(setting.substr(kName.size()))) return std::nullopt;
    }
  }
  // Enough for the few threads that allocate at the same moment.
  return 4;
}

void bound_allocator_arenas(const EnvLookup& env) {
  if (const auto arenas = allocator_arena_limit(env)) ::mallopt(M_ARENA_MAX, *arenas);
}

// Each closure that needs the lookup keeps its own copy, so the seams do not depend on this
// parameter after the call returns.
EntrySeams program_seams(EnvLookup env) {
  EntrySeams seams;
  // The launcher becomes the sandbox here (and answers only when it could
  // not); any other start notes that the hook ran, which code.run needs.
  seams.contained_run_child = [](std::span<const std::string> args) -> std::expected<std::optional<int>, EntryError> {
    return qiv::exec::entry(args);
  };
  // Output of a program started from a terminal already reaches it on Linux.
  seams.attach_parent_console = [] {};
  seams.hosted_pairing = [env] { return hosted_pairing_from_env(env); };
  seams.token_command = [env](const std::filesystem::path& home, const std::vector<std::string>& args) {
    return token_cli_run(home, args, env);
  };
  seams.connect_remote = [env](const ConnectRequest& request) {
    connect::KeychainSecrets keychain;
    return devirir_connect_remote(request, ConnectionServices{.credentials = keychain, .env = env});
  };
  seams.model_refusal = [env](const std::optional<std::string>& named) -> std::optional<std::string> {
    register_model_back_ends();
    // A named model that is not refused does not end the check: QIV_PROVIDER, when set, must be
    // served as well.
    if (named) {
      if (auto refused = model::named_model_refusal(*named)) return refused->message;
    }
    // As the factory reads it for the default model: untrimmed, and set even when empty.
    if (auto provider = env("QIV_PROVIDER")) {
      if (auto refused = model::provider_factory().unserved(*provider)) return refused->message;
    }
    return std::nullopt;
  };
  seams.serve = serve_seam([env](ui::DevirirApp& app, const std::string& address) -> std::expected<void, EntryError> {
    // std::endl flushes after every line, so a reader on a pipe sees each one as it is written.
    const ui::ServeOutput output{.out = [](std::string_view line) { std::cout << line << std::endl; },
                                 .err = [](std::string_view line) { std::cerr << line << std::endl; }};
    auto interrupts = ui::console_interrupts();
    auto served = ui::http_serve_app(app, address, ui::desktop_host_options(app), output, *interrupts,
                                     env("QIV_STOP_GRACE_SECS"));
    if (!served) return std::unexpected(EntryError(EntryErrorKind::serve, served.error().full_text()));
    return {};
  });
  // The window's two seams are the window program's (app/window_main.cpp):
  // qiv-desktop hands it every command line that opens a window.
  return seams;
}

}  // namespace qiv::app
