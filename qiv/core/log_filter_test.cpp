#include "qiv/core/log_filter.hpp"

#include <gtest/gtest.h>

namespace qiv::log {
namespace {

TEST(LogFilterParse, TableOfDirectives) {
  struct Case {
    const char* text;
    const char* target;
    std::optional<Level> want;  // none: the text is invalid
  };
  const Case cases[] = {
      {"", "qiv_ui::host", Level::warn},
      {"debug", "anything", Level::debug},
      {"DEBUG", "anything", Level::debug},
      {"warn,qiv_ui=debug", "qiv_ui::host", Level::debug},
      {"warn,qiv_ui=debug", "qiv_uix", Level::warn},
      {"warn,qiv_ui=debug", "qiv_runtime::harness", Level::warn},
      {"qiv_ui=debug,qiv_ui::host=error", "qiv_ui::host", Level::error},
      {"qiv_ui::host=error,qiv_ui=debug", "qiv_ui::host::hub", Level::error},
      {"qiv_ui", "qiv_ui::host", Level::trace},
      {"qiv_ui", "qiv_store", Level::warn},
      {"0", "x", Level::off},
      {"1", "x", Level::error},
      {"3", "x", Level::info},
      {"5", "x", Level::trace},
      {"info,,qiv_ui=2,", "qiv_ui", Level::warn},
      {" info , qiv_ui = debug ", "qiv_ui", Level::debug},
      {"info,qiv_ui[turn{id=3}]=trace", "qiv_ui", Level::info},
      {"info,qiv_ui[turn]", "qiv_ui", Level::info},
      {"qiv_ui=loud", "qiv_ui", std::nullopt},
      {"qiv_ui=6", "x", std::nullopt},
      {"debug,=info", "x", std::nullopt},
      {"qiv_ui=", "x", std::nullopt},
      {"qiv_ui[turn", "x", std::nullopt},
      {"qiv_ui[turn{id]=debug", "x", std::nullopt},
      {"qiv_ui[turn]debug", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = Filter::parse(c.text);
    ASSERT_EQ(filter.has_value(), c.want.has_value());
    if (filter) {
      EXPECT_EQ(filter->level_for(c.target), *c.want);
    }
  }
}

TEST(LogFilterParse, TheEnvironmentFallsBackToWarnWhole) {
  struct Case {
    const char* value;  // null: unset
    Level for_ui;
    Level for_other;
  };
  for (const Case& c : {Case{nullptr, Level::warn, Level::warn}, Case{"debug", Level::debug, Level::debug},
                        Case{"debug,qiv_ui=loud", Level::warn, Level::warn},
                        Case{"info,qiv_ui=\xff", Level::warn, Level::warn},
                        Case{"error,qiv_ui=trace", Level::trace, Level::error}}) {
    if (c.value) {
      ::setenv("QIV_LOG", c.value, 1);
    } else {
      ::unsetenv("QIV_LOG");
    }
    const Filter filter = Filter::from_env();
    EXPECT_EQ(filter.level_for("qiv_ui::host"), c.for_ui) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(filter.level_for("qiv_store"), c.for_other) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QIV_LOG");
}

}  // namespace
}  // namespace qiv::log
