// The line through which a benchmark tells scripts/bench how a figure stood
// against its goal, one line for each figure:
//
//   verdict: <figure> | <now> | <goal> | met
//   verdict: <figure> | <now> | <goal> | missed
//
// <figure> names the row of the table scripts/bench prints, <now> is what was
// measured (the median, and its spread where there is one), <goal> the target
// as text; none of them holds " | ", and a verdict whose text does counts as
// missed, so that the table's cells cannot shift unseen. A benchmark that
// prints verdicts exits 0 when every one is met and 1 otherwise.
#pragma once

#include <cstdio>
#include <string>

namespace qiv::bench {

// Prints the verdict line and answers `met`.
inline bool print_verdict(const std::string& figure, const std::string& now, const std::string& goal, bool met) {
  for (const std::string* text : {&figure, &now, &goal}) {
    if (text->find(" | ") != std::string::npos) {
      std::fprintf(stderr, "bench: a verdict's text holds \" | \", which would split its cell: %s\n", text->c_str());
      met = false;
    }
  }
  std::printf("verdict: %s | %s | %s | %s\n", figure.c_str(), now.c_str(), goal.c_str(), met ? "met" : "missed");
  std::fflush(stdout);
  return met;
}

}  // namespace qiv::bench
