// Shared helpers of the files tests: a project folder in a temporary
// directory and short forms of the tool's calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/files/tool.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::files::testing {

struct Project {
  qiv::testing::TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path());

  std::filesystem::path write(std::string_view relative, std::string_view bytes) const { return dir.write(relative, bytes); }
  std::string read(std::string_view relative) const { return qiv::testing::read_file(root / relative); }
  bool exists(std::string_view relative) const { return std::filesystem::exists(root / relative); }

  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input) const {
    return files_tool_call(action, input, root);
  }
  // The answer of a call that must succeed.
  Json ok(std::string_view action, const Json& input) const {
    auto r = call(action, input);
    EXPECT_TRUE(r.has_value()) << action << " " << print_json(input) << ": " << (r ? "" : r.error().text());
    return r ? r->value : Json();
  }
  // The error text of a call that must fail.
  std::string fails(std::string_view action, const Json& input) const {
    auto r = call(action, input);
    EXPECT_FALSE(r.has_value()) << action << " " << print_json(input) << " answered " << (r ? print_json(r->value) : "");
    return r ? std::string() : r.error().text();
  }
};

}  // namespace qiv::files::testing
