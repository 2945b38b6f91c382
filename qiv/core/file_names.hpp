// Names of files and folders that every platform the program serves accepts.
// The rules are those of Windows, the strictest of them, so that a project
// made here can be copied there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv {

// The first rule the name breaks, as the message a person reads, or none:
//   empty, "." or ".."                       "a name is needed"
//   a control character (U+0000..U+001F, U+007F..U+009F) or one of
//   < > : " / \ | ? *                        "names cannot hold < > : \" / \\ | ? * or control characters"
//   ends with "." or a space                 "names cannot end with a dot or a space"
//   the part before the first ".", ASCII letters upper-cased, is CON, PRN,
//   AUX, NUL, COM1..COM9, LPT1..LPT9, CONIN$ or CONOUT$
//                                            "that name is reserved by Windows"
// The name is UTF-8; bytes that are not are taken as they come.
std::optional<std::string> windows_name_problem(std::string_view name);

}  // namespace qiv
