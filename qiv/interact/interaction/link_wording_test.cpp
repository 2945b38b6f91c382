#include "qiv/interact/interaction/link_wording.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

constexpr std::string_view kToken = "tok-SECRET";
const LinkNames kStudio{"Studio", "https://studio.lan:7000/", kToken};

TEST(LinkWording, KindsAndTexts) {
  struct Case {
    std::string message;
    LinkFailureKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"the QIV runtime at https://x refused the access token", LinkFailureKind::signed_out,
       "Studio signed this computer out: pair again"},
      {"unknown method `attention`", LinkFailureKind::older_version,
       "Studio runs an older version that cannot do this"},
      {"cannot reach the QIV runtime at https://x: refused", LinkFailureKind::not_answering, "Studio is not answering"},
      {"the QIV runtime at https://anywhere answered HTTP 502", LinkFailureKind::not_answering,
       "Studio is not answering"},
      {"the QIV runtime at https://x closed the event stream", LinkFailureKind::not_answering,
       "Studio is not answering"},
      {"timed out", LinkFailureKind::not_answering, "Studio is not answering"},
      {"timed out ", LinkFailureKind::other, "timed out "},
      {"the stream closed the event stream", LinkFailureKind::other, "the stream closed the event stream"},
      {"no such project", LinkFailureKind::other, "no such project"},
  };
  for (const auto& c : cases) {
    const RuntimeClientError e{c.message, {}};
    EXPECT_EQ(link_failure_kind(e), c.kind) << c.message;
    EXPECT_EQ(link_error_text(e, kStudio), c.text) << c.message;
  }
}

TEST(LinkWording, OtherFailuresHideTheTokenAndNameTheComputer) {
  const RuntimeClientError e{"project copy failed",
                             {"connecting to https://studio.lan:7000", "bearer tok-SECRET rejected by tok-SECRET"}};
  EXPECT_EQ(link_error_text(e, kStudio),
            "project copy failed: connecting to Studio: bearer \u2026 rejected by \u2026");
  // Only the top message sorts: a cause that reads like "timed out" does not.
  EXPECT_EQ(link_failure_kind(RuntimeClientError{"copy failed", {"timed out"}}), LinkFailureKind::other);
}

TEST(LinkWording, EmptyTokenOrAddressIsNotSearchedFor) {
  const RuntimeClientError e{"it broke", {"at step 2"}};
  EXPECT_EQ(link_error_text(e, LinkNames{"Studio", "", ""}), "it broke: at step 2");
  EXPECT_EQ(link_error_text(e, LinkNames{"Studio", "///", ""}), "it broke: at step 2");
}

}  // namespace
}  // namespace qiv::interact
