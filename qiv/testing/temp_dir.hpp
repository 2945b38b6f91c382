// A temporary folder for a test, removed with everything in it when the
// object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace qiv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file below the folder (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; an unreadable file fails the calling test.
std::string read_file(const std::filesystem::path& path);

}  // namespace qiv::testing
