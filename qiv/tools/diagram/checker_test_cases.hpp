// A table row of the checker's tests: a kind, a source and the problems it
// must give, as displayed ("line 3: ..."); none when it passes.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "qiv/tools/diagram/checker.hpp"

namespace qiv::tools::testing {

struct CheckCase {
  DiagramKind kind;
  std::string source;
  std::vector<std::string> problems;
};

inline void expect_cases(std::span<const CheckCase> cases) {
  for (const auto& c : cases) {
    std::vector<std::string> shown;
    if (auto found = diagram_validate(c.kind, c.source)) {
      EXPECT_FALSE(found->empty()) << "problems are none or some";
      for (const auto& p : *found) shown.push_back(p.display());
    }
    EXPECT_EQ(shown, c.problems) << diagram_kind_name(c.kind) << " source:\n" << c.source.substr(0, 400);
  }
}

}  // namespace qiv::tools::testing
