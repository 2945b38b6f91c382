/*
 * Checks that link_error_text picks its sentence by the error's kind, and that a failure of kind
 * `other` comes out whole with token and address replaced.
 */
#include "qiv/interact/interaction/link_wording.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

constexpr std::string_view kToken = "tok-SECRET";
// The address ends in a slash while a cause further down quotes it without one, so the shortened
// form is tested too.
const LinkNames kStudio{"Studio", "https://studio.lan:7000/", kToken};

TEST(LinkWording, KindsAndTexts) {
  struct Case {
    LinkFailureKind kind;
    std::string message;
    std::string text;
  };
  // The addresses in these messages are not kStudio's, so nothing is replaced in the rows of kind
  // `other`.
  const Case cases[] = {
      {LinkFailureKind::signed_out, "the QIV runtime at https://x refused the access token",
       "Studio signed this computer out: pair again"},
      {LinkFailureKind::older_version, "unknown method `attention`",
       "Studio runs an older version that cannot do this"},
      {LinkFailureKind::not_answering, "cannot reach the QIV runtime at https://x: refused", "Studio is not answering"},
      {LinkFailureKind::not_answering, "the QIV runtime at https://anywhere answered HTTP 502",
       "Studio is not answering"},
      {LinkFailureKind::not_answering, "timed out", "Studio is not answering"},
      // The kind sorts, never the words: another failure worded like one of
      // the kinds above is shown as it is.
      {LinkFailureKind::other, "timed out", "timed out"},
      {LinkFailureKind::other, "the QIV runtime at https://x closed the event stream",
       "the QIV runtime at https://x closed the event stream"},
      {LinkFailureKind::other, "unknown method `attention`", "unknown method `attention`"},
      {LinkFailureKind::other, "no such project", "no such project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_error_text(RuntimeClientError(c.kind, c.message), kStudio), c.text) << c.message;
  }
}

TEST(LinkWording, OtherFailuresHideTheTokenAndNameTheComputer) {
  // The full text joins the message and its causes with ": ", outermost first. Address and token
  // sit in the causes and the token occurs twice, so cleaning the top message or the first match
  // alone would fail.
  const auto e = RuntimeClientError(LinkFailureKind::other, "project copy failed")
                     .because("connecting to https://studio.lan:7000")
                     .because("bearer tok-SECRET rejected by tok-SECRET");
  EXPECT_EQ(link_error_text(e, kStudio),
            "project copy failed: connecting to Studio: bearer \u2026 rejected by \u2026");
  // A kind of its own shows only the computer's name, whatever the causes say.
  EXPECT_EQ(link_error_text(RuntimeClientError(LinkFailureKind::not_answering, "copy failed").because("tok-SECRET"),
                            kStudio),
            "Studio is not answering");
}

TEST(LinkWording, EmptyTokenOrAddressIsNotSearchedFor) {
  const auto e = RuntimeClientError(LinkFailureKind::other, "it broke").because("at step 2");
  EXPECT_EQ(link_error_text(e, LinkNames{"Studio", "", ""}), "it broke: at step 2");
  // Slashes alone strip down to an empty address, which must not be searched for; the unstripped
  // form is searched for and not found.
  EXPECT_EQ(link_error_text(e, LinkNames{"Studio", "///", ""}), "it broke: at step 2");
}

}  // namespace
}  // namespace qiv::interact
