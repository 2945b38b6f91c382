/*
 * Tests the address check on its own and the whole opening path against a script that takes the
 * place of xdg-open. The script reports through a FIFO what it was given, so the tests can check
 * the argument count, the address and the filtered environment without starting a browser. The
 * fixture changes PATH and QIV_TOKEN for the whole process while it lives, so it must exist before
 * system_open is called.
 */
#include "qiv/core/system_open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "qiv/testing/temp_dir.hpp"

namespace qiv {
namespace {

// The refused cases each miss a rule: another scheme or none, an empty host (also before a port),
// or a blank, line feed or non-ASCII byte.
TEST(SystemOpen, OnlyWebAddressesPass) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/sign-in?x=1#y", true},
      {"HTTP://example.org", true},
      {"http://user@[::1]:8080/cb", true},
      {"http://127.0.0.1:9/", true},
      {"ftp://example.org", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:80/", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"https://example.org https://other.org", false},
      {"--help", false},
      {"https://ex\u00E4mple.org", false},
      {"example.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.text), c.ok) << c.text;
}

// Puts a stand-in opener first on PATH for the test's lifetime; it writes
// its arguments and the secret variable it sees into a FIFO the test reads.
class StandInOpener {
 public:
  StandInOpener() : fifo_(dir_ / "seen") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // "$#" comes first, so an address split into several arguments would show as a count other
    // than 1. "${QIV_TOKEN-none}" prints "none" only when the variable is unset.
    const auto script = dir_.write("xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" \"${QIV_TOKEN-none}\" > '" +
                                                   fifo_.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_.value_or("")).c_str(), 1);
    ::setenv("QIV_TOKEN", "sekrit", 1);
  }
  ~StandInOpener() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    ::unsetenv("QIV_TOKEN");
  }

  // What the opener wrote; a generous bound only guards against a hang.
  std::string seen() const {
    // Non-blocking, so the open returns even before the script has opened its end; poll then does
    // the waiting.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30'000) > 0) {
      char buf[256];
      const auto n = ::read(fd, buf, sizeof buf);
      // Zero is end of file: the script has closed the FIFO and its output is complete.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  // Declared before fifo_, whose initializer uses it.
  testing::TempDir dir_;
  std::filesystem::path fifo_;
  std::optional<std::string> old_path_;
};

TEST(SystemOpen, HandsOneAddressToTheOpenerWithoutSecrets) {
  StandInOpener opener;
  ASSERT_FALSE(system_open("https://example.org/a?b=c d"));  // a blank: refused, nothing run
  ASSERT_TRUE(system_open("https://example.org/a?b=c"));
  EXPECT_EQ(opener.seen(), "1|https://example.org/a?b=c|none|");
}

TEST(SystemOpen, RefusesWithoutRunningAnything) {
  auto refused = system_open("file:///etc/passwd");
  ASSERT_FALSE(refused);
  // The exact text matters: a missing xdg-open would also fail, but with another message.
  EXPECT_EQ(refused.error(), "only http and https addresses open");
}

}  // namespace
}  // namespace qiv
