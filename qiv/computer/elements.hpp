// Element numbers and names: how the model names an element of a window read
// and how a number from an older read is found stale or wrong.
//
// A number is the element's position in its read, from 1. It is stale when
// the owner looked at another app since, and wrong when the element at that
// position now has another name; nothing else (time, other owners' looks)
// makes it stale.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/computer/back_end.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"

namespace qiv::computer {

class ComputerState;

// The member `ref` of the input: 7, "7", "[7]", "[[7]]" and "+7" all give 7.
[[nodiscard]] std::expected<std::uint64_t, ToolError> element_ref_read(std::string_view action, const Json& input);

// The member `name` of the input when it is a string, else the empty text.
std::string expected_name(const Json& input);

// Equal after trimming blanks and quotation marks at both ends and full
// lower-casing; an empty expected name matches only an unnamed element.
bool element_name_matches(std::string_view element_name, std::string_view expected);

// Whether a name the model gave names an app known by its full name: equal
// or a contiguous piece of it, after trimming and lower-casing. "mail"
// names Mail and Mail Beta; "Mail app" does not name Mail.
bool name_matches(std::string_view known, std::string_view given);

// The handle of element `number` of the owner's last look at `app`.
[[nodiscard]] std::expected<ElementHandleRef, ToolError> look_element_resolve(ComputerState& state,
                                                                            std::string_view owner,
                                                                            std::string_view action,
                                                                            std::string_view app,
                                                                            std::uint64_t number,
                                                                            std::string_view expected);

// An element of a read taken within the same call, by the number under
// number_key and the name under name_key.
[[nodiscard]] std::expected<std::pair<Element, ElementHandleRef>, ToolError> observation_element_resolve(
    std::string_view action, const Observation& read, std::string_view number_key, std::string_view name_key,
    const Json& input);

}  // namespace qiv::computer
