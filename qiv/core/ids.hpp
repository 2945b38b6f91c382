// Short forms of identifiers, and the namespace of an action name.
//
// Ids are shown inside longer lines (focus sentences, "[inv:xxxxxxxx]"
// labels, conversation lists) in a fixed short form that a model can quote
// back: the first 12 bytes of an artifact id, the first 8 bytes of an
// invocation or conversation id; a shorter id is returned whole and nothing
// is appended.
//
// Ids the program makes are ASCII. For an id taken from outside whose cut
// would fall inside a multi-byte UTF-8 character, the cut backs off to the
// start of that character, so the short form stays valid UTF-8 and may be a
// few bytes shorter than 12 (or 8).
#pragma once

#include <string>
#include <string_view>

namespace qiv {

std::string id_short12(std::string_view id);
std::string id_short8(std::string_view id);

// The text before the first "." ("files" for "files.read"); the whole name
// when it has no "."; empty when it begins with ".". The result views `name`.
std::string_view action_name_split_namespace(std::string_view name);

}  // namespace qiv
