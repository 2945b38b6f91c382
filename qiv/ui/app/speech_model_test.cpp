/*
 * Builds sparse files, a folder and a symlink in a temporary directory, then checks that one path
 * is accepted and each near miss refused. The sizes one byte either side show that the size must
 * match exactly.
 */
#include "qiv/ui/app/speech_model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

// A sparse file: the size without the disk space.
void make_sparse(const std::filesystem::path& path, std::uintmax_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(SpeechModelReady, OnlyAPlainFileOfTheExactSize) {
  qiv::testing::TempDir dir;
  const auto exact = dir.path() / "ggml-base.bin";
  make_sparse(exact, kSpeechModelBytes);
  const auto short_by_one = dir.path() / "short.bin";
  make_sparse(short_by_one, kSpeechModelBytes - 1);
  const auto long_by_one = dir.path() / "long.bin";
  make_sparse(long_by_one, kSpeechModelBytes + 1);
  const auto folder = dir.path() / "folder.bin";
  std::filesystem::create_directory(folder);
  // The target passes by itself, so the refusal of this path can only come from the link not being
  // followed.
  const auto link = dir.path() / "link.bin";
  std::filesystem::create_symlink(exact, link);

  EXPECT_TRUE(speech_model_ready(exact));
  EXPECT_FALSE(speech_model_ready(short_by_one));
  EXPECT_FALSE(speech_model_ready(long_by_one));
  EXPECT_FALSE(speech_model_ready(folder));
  EXPECT_FALSE(speech_model_ready(link));
  EXPECT_FALSE(speech_model_ready(dir.path() / "missing.bin"));
}

}  // namespace
}  // namespace qiv::ui
