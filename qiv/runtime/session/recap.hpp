// One line per earlier tool call, as recalled in a prompt or a summary:
// "<action>[ <key argument>][ → <result>] [inv:<first 8 of the id>]".
//
//   std::string line = invocation_recap_line(store, project, call);
//   // files.read path=docs/a.md → read 2 lines [inv:1a2b3c4d]
#pragma once

#include <string>
#include <string_view>

#include "qiv/core/records/invocation.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::session {

// The result is the first line of the call's evidence card summary, else
// its error; cut to 100 characters ("…" after a cut). A missing card or a
// failed read only shortens the line: this never fails.
std::string invocation_recap_line(store::Store& store, std::string_view project, const Invocation& call);

}  // namespace qiv::runtime::session
