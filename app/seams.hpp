// The hand-overs of this build of the program, as main() wires them.
//
// This computer's runtime, served or windowed, is first built with
// devirir_build (app/builder.hpp) and then handed to the server's or the
// window's own entry. A failed build is the entry's `build` error and
// nothing is started. The window lives in a library of its own that only
// the window program links: its main() (app/window_main.cpp) replaces the
// two window seams given here (this computer's runtime, another's), and
// qiv-desktop (app/main.cpp), which never loads the window's stack, becomes
// that program for a command line that opens a window.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/entry.hpp"
#include "app/home_folder.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/ui/app/devirir_app.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::app {

// The first argument that marks a process started as a contained-run child.
inline constexpr std::string_view kContainedRunFlag = "--qiv-contained-run";

// The program with the desktop window, installed beside qiv-desktop.
inline constexpr std::string_view kWindowProgram = "qiv-desktop-window";

// Whether these arguments (those after the program's name) open a window, on
// this computer's runtime or on another's: they read, ask for neither help
// nor the version, serve nothing, are no token command and no contained-run
// child. A command line that does not read is not one: its error is the
// entry's to report wherever it runs.
[[nodiscard]] bool opens_a_window(std::span<const std::string> args);

// The desktop application of a local launch: devirir_build, then the access
// file, entry URL and hosted pairing of the launch set on it. A failed build
// is an error of kind `build` carrying the builder's text.
[[nodiscard]] std::expected<ui::DevirirApp, EntryError> build_local_app(const LocalLaunch& launch);

// Where a built application goes: the server, with the listening address,
// until it stops; the window, until it quits, giving its exit code.
using ServeApp = std::function<std::expected<void, EntryError>(ui::DevirirApp& app, const std::string& address)>;
using WindowApp = std::function<std::expected<int, EntryError>(ui::DevirirApp& app)>;

// EntrySeams::serve and EntrySeams::run_window over those hand-overs.
std::function<std::expected<void, EntryError>(const LocalLaunch&)> serve_seam(ServeApp serve);
std::function<std::expected<int, EntryError>(const LocalLaunch&)> window_seam(WindowApp window);

// The window application started with its main window on `address` (another
// runtime's page or the error page), until it quits, giving its exit code.
using RemoteWindowApp = std::function<std::expected<int, ui::UiError>(const std::string& address)>;

// EntrySeams::open_remote_window over it: the other runtime is greeted on
// this thread and the window opens on its page or on the error page
// (remote_visit_page, qiv/ui/places/remote/visit_page.hpp, writing to `err`). The
// window's failure to start is an error of kind `window`.
std::function<std::expected<int, EntryError>(const OtherRuntime&)> remote_window_seam(RemoteWindowApp window,
                                                                                      std::ostream& err);

EntrySeams program_seams(EnvLookup env);

// Makes the program the reaper of what its children leave behind (none for
// a contained-run child, which must not be touched, or where the system
// refuses); its end ends every marked project process still below the
// program. main() holds it for the program's life.
std::unique_ptr<os::Subreaper> adopt_descendants(std::span<const std::string> args);

// Holds the C library's allocator to a few arenas. Every turn, request
// worker and job runs on a thread of its own, and by default each thread
// that allocates while others do gets an arena of its own (up to eight per
// core) whose freed memory serves only that arena: the program's resident
// memory then kept climbing turn after turn while its heap stayed flat.
// A limit the environment names (MALLOC_ARENA_MAX, or glibc.malloc.arena_max
// in GLIBC_TUNABLES), which the C library has taken before main(), stands:
// mallopt would override it. main() calls it first.
void bound_allocator_arenas(const EnvLookup& env);

// The arenas bound_allocator_arenas sets: none when the environment names a
// limit the C library takes (a whole number from 1 up), else 4.
[[nodiscard]] std::optional<int> allocator_arena_limit(const EnvLookup& env);

}  // namespace qiv::app
