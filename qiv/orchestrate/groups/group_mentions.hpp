// The members of a group a text names: the person's message and an agent's
// answer bring in the members named after an "@", the router's reply names
// members without one.
//
//   group_message_route("@ana and @Bob Smith", live, MentionMode::at_sign)   // ana's, then bob's
//   group_message_route("bob, ana", live, MentionMode::answer)              // bob's, then ana's
//
// Texts are read as characters. A member is named by its agent or its name
// (tried in that order, an empty one never), each character compared under
// the full Unicode lower-case mapping, and the name must end the text or be
// followed by a character that is no letter, digit, "-" or "_" (letters and
// digits: ASCII ones and those Unicode calls alphabetic or numeric). With the
// at sign a name starts right after an "@" that begins the text or follows a
// character that is no letter or digit; in answer mode at the start or after
// a character that is no letter, digit, "-" or "_". At one place the longest
// name wins, the first found on equal length. Each member comes once, in the
// order of its first naming.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/groups/group_texts.hpp"

namespace qiv::orchestrate {

enum class MentionMode { at_sign, answer };

std::vector<Member> group_message_route(std::string_view text, std::span<const LiveMember> live, MentionMode mode);

}  // namespace qiv::orchestrate
