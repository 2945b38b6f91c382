#include "qiv/interact/interaction/link_wording.hpp"

namespace qiv::interact {

std::string RuntimeClientError::full_text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

LinkFailureKind link_failure_kind(const RuntimeClientError& error) {
  const std::string_view m = error.message;
  constexpr std::string_view kAt = "the QIV runtime at ";
  if (m.starts_with(kAt) && m.ends_with(" refused the access token")) return LinkFailureKind::signed_out;
  if (m.starts_with("unknown method `")) return LinkFailureKind::older_version;
  if (m.starts_with("cannot reach the QIV runtime at ")) return LinkFailureKind::not_answering;
  if (m.starts_with(kAt) && (m.find(" answered HTTP ") != std::string_view::npos ||
                             m.ends_with(" closed the event stream"))) {
    return LinkFailureKind::not_answering;
  }
  if (m == "timed out") return LinkFailureKind::not_answering;
  return LinkFailureKind::other;
}

namespace {

// Every occurrence, left to right, without rescanning what was put in. An
// empty needle would match everywhere and is skipped.
void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + needle.size();
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string link_error_text(const RuntimeClientError& error, const LinkNames& link) {
  switch (link_failure_kind(error)) {
    case LinkFailureKind::not_answering:
      return std::string(link.name) + " is not answering";
    case LinkFailureKind::signed_out:
      return std::string(link.name) + " signed this computer out: pair again";
    case LinkFailureKind::older_version:
      return std::string(link.name) + " runs an older version that cannot do this";
    case LinkFailureKind::other:
      break;
  }
  std::string text = error.full_text();
  replace_all(text, link.token, "\u2026");
  replace_all(text, link.url, link.name);
  std::string_view bare = link.url;
  while (bare.ends_with('/')) bare.remove_suffix(1);
  replace_all(text, bare, link.name);
  return text;
}

}  // namespace qiv::interact
