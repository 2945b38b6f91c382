// qiv-desktop: a desktop window, or a headless server, in which a person
// works with AI agents on projects. See app/entry.hpp for what the command
// line selects.
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/seams.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = qiv::app::process_environment();
  int code = qiv::app::devirir_main(args, env, qiv::app::program_seams(env), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
