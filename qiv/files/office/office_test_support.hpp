// What the Office format tests share: running the command-line tools that
// check archives and files made elsewhere, and looking into packages.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <string>

#include "qiv/files/office/package.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::files::testing {

// The command's standard output; a failing exit adds "[exit N]" at the end.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "[exit -1]";
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) out += "\n[exit " + std::to_string(status) + "]";
  return out;
}

inline Package opened(const std::string& bytes) {
  auto package = package_open(bytes);
  EXPECT_THAT(package, qiv::testing::HasValue());
  return package ? *package : Package{};
}

inline const std::string& part(const Package& package, std::string_view name) {
  static const std::string none;
  const PackagePart* p = package_part_find(package, name);
  EXPECT_NE(p, nullptr) << name;
  return p ? p->bytes : none;
}

// Every part parses as XML.
inline void expect_well_formed(const Package& package) {
  for (const auto& p : package) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(p.bytes.data(), p.bytes.size())) << p.name << ": " << p.bytes;
  }
}

}  // namespace qiv::files::testing
