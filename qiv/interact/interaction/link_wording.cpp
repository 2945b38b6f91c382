/*
 * Turns the error of a failed call into a sentence for the person, and holds the fixed sentences
 * that are also used on their own. The kind picks the sentence; only `other` falls through to the
 * error's own text, which is then cleaned by replacement.
 */
#include "qiv/interact/interaction/link_wording.hpp"

#include "qiv/core/text_replace.hpp"

namespace qiv::interact {

std::string link_error_text(const RuntimeClientError& error, const LinkNames& link) {
  switch (error.kind) {
    case LinkFailureKind::not_answering:
      return not_answering(link.name);
    case LinkFailureKind::signed_out:
      return signed_out_pair_again(link.name);
    case LinkFailureKind::older_version:
      return std::string(link.name) + " runs an older version that cannot do this";
    case LinkFailureKind::other:
      break;
  }
  std::string text = error.full_text();
  text = replace_all(text, link.token, "\u2026");
  text = replace_all(text, link.url, link.name);
  // Catches the address quoted without its trailing slash. The full form is replaced first, or a
  // slash would stay behind the name. An address of slashes alone ends up empty here.
  std::string_view bare = link.url;
  while (bare.ends_with('/')) bare.remove_suffix(1);
  text = replace_all(text, bare, link.name);
  return text;
}

std::string not_set_up_here(std::string_view place) { return std::string(place) + " is not set up here"; }

std::string not_answering(std::string_view place) { return std::string(place) + " is not answering"; }

std::string signed_out_pair_again(std::string_view name) {
  return std::string(name) + " signed this computer out: pair again";
}

std::string held_place_signed_out(std::string_view place) {
  return std::string(place) + " signed this computer out: set it up again";
}

std::string cannot_hold_chats(std::string_view place) {
  return std::string(place) + " runs an older version that cannot hold chats";
}

}  // namespace qiv::interact
