/*
 * Drives the client factory through interact::Links against a fake HTTP server, so calls, failures
 * and raw copy parts are checked by what goes over the wire and what comes back. A test builds a
 * Links with the factory, adds a link that points at the server, and calls through it. The two
 * tables replace the server's handler for each row while the link stays the same, so no row may
 * depend on what an earlier one left behind.
 */
#include "qiv/ui/places/links/runtime_links.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/testing/expected.hpp"
#include "qiv/testing/fake_http_server.hpp"

namespace qiv::ui {
namespace {

using interact::LinkFailureKind;
using qiv::testing::FailsWith;
using qiv::testing::FakeHttpServer;
using qiv::testing::HasValue;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

TEST(RuntimeLinks, LinkCallsTheOtherRuntimeWithItsToken) {
  FakeHttpServer server;
  server.on("POST", "/rpc", [](const RecordedRequest&) {
    return Reply::whole(200, R"({"ok":true,"result":{"id":"q-1","text":"from there"}})");
  });
  interact::Links links({}, runtime_client_factory());
  links.add({"Studio", server.url("/"), "tok"});
  auto link = links.get("Studio");
  ASSERT_THAT(link, HasValue());
  ASSERT_TRUE((*link)->client());
  auto answer = (*link)->client()->call("attention_open", Json{{"id", "q-1"}}, {});
  ASSERT_THAT(answer, HasValue());
  EXPECT_EQ((*answer)["text"], "from there");
  // The count is asserted before element 0 is read, because indexing an empty list would be
  // undefined. It also pins that one call sends one request, with nothing ahead of it.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok");
  // Compared as text, so the key order and the lack of spaces are pinned too.
  EXPECT_EQ(server.requests()[0].body, R"({"method":"attention_open","params":{"id":"q-1"}})");
}

TEST(RuntimeLinks, FailuresGetTheKindTheWordingReads) {
  struct Case {
    unsigned status;
    std::string body;
    LinkFailureKind kind;
    std::string person_reads;
  };
  // Status decides first: 401 means signed out, and 502 and an unfollowed 302 both mean not
  // answering. With a 200 the body decides: an `unknown method` error means an older version,
  // while another error keeps its own words.
  const std::vector<Case> cases = {
      {401, "", LinkFailureKind::signed_out, "Studio signed this computer out: pair again"},
      {502, "", LinkFailureKind::not_answering, "Studio is not answering"},
      {302, "", LinkFailureKind::not_answering, "Studio is not answering"},
      {200, R"({"ok":false,"error":"unknown method `attention_open`"})", LinkFailureKind::older_version,
       "Studio runs an older version that cannot do this"},
      {200, R"({"ok":false,"error":"that is no longer waiting"})", LinkFailureKind::other,
       "that is no longer waiting"},
      {200, "not json", LinkFailureKind::other, ""},
  };
  FakeHttpServer server;
  interact::Links links({}, runtime_client_factory());
  links.add({"Studio", server.url("/"), "tok"});
  auto client = links.get("Studio").value()->client();
  for (const auto& c : cases) {
    server.on("POST", "/rpc", [c](const RecordedRequest&) { return Reply::whole(c.status, c.body); });
    auto answer = client->call("attention_open", Json::object(), {});
    ASSERT_THAT(answer, FailsWith(c.kind)) << c.status << " " << c.body;
    // An empty person_reads leaves the wording of that row unchecked; its kind is still checked.
    if (!c.person_reads.empty()) {
      EXPECT_EQ(links.error_text("Studio", answer.error()), c.person_reads);
    }
  }

  // Here no reply comes at all, so there is no status to judge by, yet the kind must be the same
  // as for the 502.
  qiv::testing::ClosedPort closed;
  links.add({"Gone", closed.url(), "tok"});
  auto unreachable = links.get("Gone").value()->client()->call("hello", Json::object(), {});
  ASSERT_THAT(unreachable, FailsWith(LinkFailureKind::not_answering));
  EXPECT_EQ(links.error_text("Gone", unreachable.error()), "Gone is not answering");
}

TEST(RuntimeLinks, ACopyPartGoesRawAndARuntimeWithoutTheRouteSaysSoAsNone) {
  struct Case {
    unsigned status;
    std::string body;
    std::string outcome;  // "ok <result>", "none" or "<kind> <person's words>"
  };
  // 404 and 405 come back as a success that holds nothing, not as an error, so a caller can tell a
  // missing route from a refused part.
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"result":{"done":false,"next":5}})", R"(ok {"done":false,"next":5})"},
      {404, "not found", "none"},
      {405, "", "none"},
      {400, R"({"ok":false,"error":"the part's bytes do not match its SHA-256"})",
       "other Studio: the part's bytes do not match its SHA-256"},
      {401, "token", "signed_out Studio signed this computer out: pair again"},
      {502, "", "not_answering Studio is not answering"},
  };
  FakeHttpServer server;
  interact::Links links({}, runtime_client_factory());
  links.add({"Studio", server.url("/"), "tok"});
  // The length is given because a literal alone would end at its zero byte: 4 + 1 + 5 = 10, the
  // same 10 as in the query.
  const std::string bytes("part\0bytes", 10);
  for (const auto& c : cases) {
    server.on("PUT", std::string(interact::kCopyPartPath),
              [c](const RecordedRequest&) { return Reply::whole(c.status, c.body); });
    auto answer = links.forward_copy_part("Studio", "stream=s&length=10", bytes, {});
    std::string outcome;
    if (!answer) {
      // A kind without a name here becomes "another kind", which matches no row and so fails the
      // comparison.
      const auto kind = answer.error().kind;
      outcome = std::string(kind == LinkFailureKind::other          ? "other"
                            : kind == LinkFailureKind::signed_out   ? "signed_out"
                            : kind == LinkFailureKind::not_answering ? "not_answering"
                                                                     : "another kind") +
                " " + answer.error().message;
    } else {
      outcome = *answer ? "ok " + print_json(**answer) : "none";
    }
    EXPECT_EQ(outcome, c.outcome) << c.status;
    // The server keeps the requests of earlier rows, so this row's own is the last one.
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.target, std::string(interact::kCopyPartPath) + "?stream=s&length=10");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.body, bytes);
  }
}

}  // namespace
}  // namespace qiv::ui
