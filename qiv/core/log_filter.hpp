// The log filter: which events of which target are written, from the
// directives of QIV_LOG.
//
// Directives are separated by commas (empty ones are skipped):
//   level           the level of every target ("warn", "debug", ...)
//   target=level    events of that target and the targets below it
//                   (`qiv_ui` covers `qiv_ui::host`, not `qiv_uix`)
//   target          every level of that target
// The most specific (longest) matching target wins; a target no directive
// names takes the bare level, "warn" when none is given. Levels are off,
// error, warn, info, debug, trace (any letter case) or 0 to 5 in that order.
// A target may carry a span and field filter in brackets
// (`qiv_ui[turn{id=3}]=debug`); events here never run inside spans, so such a
// directive is checked and then lets nothing more through.
//
// One directive that does not parse makes the whole text invalid: parse gives
// none, and the caller falls back to "warn" with nothing of the text applied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/log.hpp"

namespace qiv::log {

class Filter {
 public:
  // The filter "warn".
  Filter() = default;

  static std::optional<Filter> parse(std::string_view text);

  // QIV_LOG parsed; "warn" when it is unset, not valid UTF-8 or invalid.
  static Filter from_env();

  // The least severe level written for the target.
  Level level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level base_ = Level::warn;
  std::vector<Directive> directives_;
};

}  // namespace qiv::log
