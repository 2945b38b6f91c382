// qiv-desktop: a desktop window, or a headless server, in which a person
// works with AI agents on projects. See app/entry.hpp for what the command
// line selects.
//
// This program never loads the window's stack (GTK, WebKit): a command line
// that opens a window is handed, before anything is read or opened, to
// qiv-desktop-window beside this program (app/window_main.cpp), which
// replaces this process with the same arguments. The server, --help,
// --version and `token` run here.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/home_folder.hpp"
#include "app/seams.hpp"
#include "qiv/store/store.hpp"

namespace {

// Becomes the window program with the same arguments; returns only when
// that fails, with the exit code.
int exec_window_program(char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto window = (ec ? std::filesystem::path() : self.parent_path()) / qiv::app::kWindowProgram;
  ::execv(window.c_str(), argv);
  std::cerr << "qiv-desktop: the window cannot be started: " << window.string() << ": " << std::strerror(errno)
            << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qiv::app::bound_allocator_arenas(qiv::app::process_environment());
  qiv::store::store_memory_uncounted();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (argc > 0 && qiv::app::opens_a_window(args)) return exec_window_program(argv);
  // A write to an output whose reader is gone fails with EPIPE, which every
  // writer here handles, instead of ending the program: one stopped after
  // its terminal or pipe closed still stops gracefully. The programs it
  // starts get the default back (os/process, the desktop opener).
  ::signal(SIGPIPE, SIG_IGN);
  const auto descendants = qiv::app::adopt_descendants(args);
  auto env = qiv::app::process_environment();
  auto seams = qiv::app::program_seams(env);
  int code = qiv::app::devirir_main(args, env, seams, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
