// The entry hook alone, as the first thing in main.
#include <string>
#include <vector>

#include "qiv/exec/entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = qiv::exec::entry(args)) return *code;
  return 0;
}
