/*
 * Turns the element numbers a model sends back into handles that can be acted on. There are two
 * routes: look_element_resolve uses the owner's stored last look, observation_element_resolve a
 * read handed to it. Both ask for the name beside the number, so that when a window has changed
 * and number 3 is now something else, the call is refused instead of reaching the wrong element.
 */
#include "qiv/computer/elements.hpp"

#include <fmt/format.h>

#include "qiv/computer/evidence.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"

namespace qiv::computer {

namespace {

constexpr std::string_view kNotARef = "`ref` is the number of an element from computer.look";

// Quotation marks a model may put around a name it copies.
std::string_view trim_quotes(std::string_view text) {
  static constexpr std::string_view marks[] = {"\"", "\u201C", "\u201D", "'"};
  // Repeats until a pass cuts nothing, so nested marks go whatever their order: '"Send"' loses the
  // single marks in the first pass and the double ones in the second. Marks need not pair up.
  for (bool cut = true; cut;) {
    cut = false;
    for (auto mark : marks) {
      if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
        cut = true;
      }
      if (text.ends_with(mark)) {
        text.remove_suffix(mark.size());
        cut = true;
      }
    }
  }
  return text;
}

std::string name_key(std::string_view name) {
  // The inner trim lets the marks be found at the ends; the outer one removes blanks that stood
  // inside them, so " Send " in quotation marks becomes send.
  return to_lower_full(trim_unicode_whitespace(trim_quotes(trim_unicode_whitespace(name))));
}


}  // namespace

std::expected<std::uint64_t, ToolError> element_ref_read(std::string_view action, const Json& input) {
  auto bad = [&] { return std::unexpected(ToolError::bad_input(std::string(action), std::string(kNotARef))); };
  if (!input.is_object() || !input.contains("ref")) return bad();
  const Json& ref = input["ref"];
  // Asked first because is_number_integer is true for unsigned values too, and one above the
  // signed range must not go through int64. Zero passes here and is refused by
  // look_element_resolve.
  if (ref.is_number_unsigned()) return ref.get<std::uint64_t>();
  if (ref.is_number_integer()) {
    const auto value = ref.get<std::int64_t>();
    if (value < 0) return bad();
    return static_cast<std::uint64_t>(value);
  }
  if (!ref.is_string()) return bad();
  std::string_view text = ref.get_ref<const std::string&>();
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  auto number = parse_u64_plus(text);
  if (!number) return bad();
  return *number;
}

std::string expected_name(const Json& input) {
  if (input.is_object() && input.contains("name") && input["name"].is_string()) return input["name"].get<std::string>();
  // A missing name becomes empty, which matches only an element whose own name comes down to
  // nothing, so leaving it out does not skip the check.
  return {};
}

bool element_name_matches(std::string_view element_name, std::string_view expected) {
  return name_key(element_name) == name_key(expected);
}

bool name_matches(std::string_view known, std::string_view given) {
  const std::string given_key = to_lower_full(trim_unicode_whitespace(given));
  // An empty text is found in every string, so without this a blank name would match everything.
  // Otherwise part of the known name is enough: chat matches Chat Desktop, but not the other way
  // round.
  if (given_key.empty()) return false;
  const std::string known_key = to_lower_full(trim_unicode_whitespace(known));
  return known_key.find(given_key) != std::string::npos;
}

std::expected<ElementHandleRef, ToolError> look_element_resolve(ComputerState& state, std::string_view owner,
                                                               std::string_view action, std::string_view app,
                                                               std::uint64_t number, std::string_view expected) {
  auto bad = [&](std::string text) { return std::unexpected(ToolError::bad_input(std::string(action), std::move(text))); };
  // Held to the end, because look refers into the shared map; the result is made before the lock
  // is released.
  auto fields = state.lock();
  auto found = fields->looks_by_owner.find(std::string(owner));
  if (found == fields->looks_by_owner.end()) return bad(fmt::format("look at {} first (computer.look)", app));
  const OwnerLook& look = found->second;
  if (!ascii_iequals(look.app, app)) {
    return bad(fmt::format("element numbers are from your last look, at {}; look at {} first", look.app, app));
  }
  // Numbers count from 1, so 0 has to be refused before number - 1 wraps round.
  if (number == 0 || number > look.elements.size() || number > look.handles.size()) {
    return bad(fmt::format("no element [{}] in {}; computer.look lists them", number, app));
  }
  const Element& element = look.elements[number - 1];
  if (!element_name_matches(element.name, expected)) {
    return bad(fmt::format("element [{}] in {} is the {} \u201C{}\u201D, not \u201C{}\u201D; look again if the window changed",
                           number, app, element.role, element.name, expected));
  }
  return look.handles[number - 1];
}

std::expected<std::pair<Element, ElementHandleRef>, ToolError> observation_element_resolve(
    std::string_view action, const Observation& read, std::string_view number_key, std::string_view name_key_,
    const Json& input) {
  auto bad = [&](std::string text) { return std::unexpected(ToolError::bad_input(std::string(action), std::move(text))); };
  const std::string key(number_key);
  const Json* value = input.is_object() && input.contains(key) ? &input[key] : nullptr;
  std::uint64_t number = 0;
  if (value && value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    // Only a JSON number counts here: the string "2" is refused, though element_ref_read takes it.
    return bad(fmt::format("`{}` is an element number", number_key));
  }
  const std::string name_member(name_key_);
  std::string expected;
  if (input.contains(name_member) && input[name_member].is_string()) expected = input[name_member].get<std::string>();
  // A back end owes one handle per element; an element without one cannot be acted on.
  if (number >= 1 && number <= read.elements.size() && number <= read.handles.size()) {
    const Element& element = read.elements[number - 1];
    if (!element_name_matches(element.name, expected)) {
      return bad(fmt::format("element [{}] is \u201C{}\u201D, not \u201C{}\u201D; look again", number, element.name,
                             expected));
    }
    return std::pair<Element, ElementHandleRef>(element, read.handles[number - 1]);
  }
  return bad(fmt::format("no element [{}] in {}", number, read.app));
}

bool element_matches_identifier(const Element& element, std::string_view identifier) {
  if (element.identifier && *element.identifier == identifier) return true;
  // An element whose own identifier differs, or is absent, can still match by role and name, as in
  // button:Send. Case counts here, unlike in name_key.
  return fmt::format("{}:{}", trim_unicode_whitespace(element.role), trim_unicode_whitespace(element.name)) == identifier;
}

}  // namespace qiv::computer
