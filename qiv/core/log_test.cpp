#include "qiv/core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, DirectivesChooseTheLongestMatchingTarget) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(init(dir.path()));
  const FilterCase cases[] = {
      {"warn", Level::warn, "qiv_store", true},
      {"warn", Level::info, "qiv_store", false},
      {"", Level::warn, "qiv_store", true},  // empty keeps the default
      {"error", Level::warn, "qiv_store", false},
      {"qiv_runtime=debug", Level::debug, "qiv_runtime::harness", true},
      {"qiv_runtime=debug", Level::debug, "qiv_runtimex", false},
      {"qiv_runtime=debug", Level::debug, "qiv_store", false},
      {"qiv_runtime=debug,qiv_runtime::harness=error", Level::warn, "qiv_runtime::harness", false},
      {"qiv_runtime=debug,qiv_runtime::harness=error", Level::debug, "qiv_runtime::engine", true},
      {"off", Level::error, "qiv_store", false},
      {"bogus,info", Level::info, "qiv_store", true},
      {"INFO", Level::info, "qiv_store", true},
  };
  for (const auto& c : cases) {
    set_filter(c.directives);
    EXPECT_EQ(enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
  set_filter("warn");
}

TEST(LogFile, WritesFilteredEventsWithFields) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(init(dir.path()));
  set_filter("warn");
  warn("qiv_store::writer", "busy", {{"error", "database is locked"}, {"tries", "3"}});
  info("qiv_store::writer", "hidden");
  flush();
  auto text = qiv::testing::read_file(dir / "qiv.log");
  EXPECT_NE(text.find("qiv_store::writer: busy error=\"database is locked\" tries=3"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(LogFile, LineBreaksFromOutsideTextCannotForgeLines) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(init(dir.path()));
  set_filter("warn");
  warn("qiv_store::writer", "failed\nqiv_forged: injected",
       {{"error", "bad\r\nqiv_forged: injected"}, {"name", "a\x01" "b"}, {"path", "C:\\x \"y\""}});
  flush();
  auto text = qiv::testing::read_file(dir / "qiv.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("qiv_store::writer: failed\\nqiv_forged: injected error=\"bad\\r\\nqiv_forged: injected\" "
                      "name=\"a\\x01b\" path=\"C:\\\\x \\\"y\\\"\""),
            std::string::npos)
      << text;
}

TEST(LogFile, SecretsInTheMessageAndEveryFieldAreScrubbed) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(init(dir.path()));
  set_filter("warn");
  const std::string key = "sk-" + std::string(40, 'a');
  warn("qiv_runtime::harness", "call failed: Authorization: Bearer " + key,
       {{"error", "401 for key " + key}, {"url", "https://me:hunter2pw@example.test/v1"},
        {"env", "OPENAI_API_KEY=plainvalue123"}});
  flush();
  auto text = qiv::testing::read_file(dir / "qiv.log");
  for (const char* secret : {"sk-aaaa", "hunter2pw", "plainvalue123"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

TEST(LogFile, LargeFileIsSetAsideAtOpening) {
  qiv::testing::TempDir dir;
  std::string big(kRotateBytes + 1, 'x');
  dir.write("qiv.log", big);
  ASSERT_TRUE(init(dir.path()));
  EXPECT_EQ(std::filesystem::file_size(dir / "log.1"), kRotateBytes + 1);
  EXPECT_LT(std::filesystem::file_size(dir / "qiv.log"), 100u);

  // Exactly at the limit the file stays.
  qiv::testing::TempDir other;
  other.write("qiv.log", std::string(kRotateBytes, 'x'));
  ASSERT_TRUE(init(other.path()));
  EXPECT_FALSE(std::filesystem::exists(other / "log.1"));
}

}  // namespace
}  // namespace qiv::log
