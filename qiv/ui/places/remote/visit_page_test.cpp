/*
 * Runs remote_visit_page against a local fake server or a closed port, with a start function that
 * records the window's address in place of opening one. The recorded addresses, the exit status
 * and the error text come back together, and the tests compare them with what the greeting's
 * outcome should lead to. The error page is checked in two layers: first its percent-encoding,
 * then the decoded document.
 */
#include "qiv/ui/places/remote/visit_page.hpp"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/percent.hpp"

namespace qiv::ui {
namespace {

using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

// Where remote_visit_page would open the window, and what it wrote.
struct Started {
  std::vector<std::string> windows;
  std::ostringstream err;
  std::expected<int, UiError> code = 0;
};

Started visit(std::string_view address, std::string token) {
  Started out;
  out.code = remote_visit_page(
      address, std::move(token),
      [&](const std::string& window) -> std::expected<int, UiError> {
        out.windows.push_back(window);
        // A status that remote_visit_page does not make up itself, so a 7 shows that the window
        // was started and its status passed through, while a 1 shows the address was turned down.
        return 7;
      },
      out.err);
  return out;
}

constexpr std::string_view kPrefix = "data:text/html;charset=utf-8,";

TEST(RemoteVisitPage, AReachableRuntimeOpensItsVisitAddressWithTheTokenAndNoFragment) {
  qiv::testing::FakeHttpServer server;
  server.on("POST", "/rpc", [](const RecordedRequest&) {
    return Reply::whole(200, R"({"ok":true,"result":{"runtime":"r"}})", {{"Content-Type", "application/json"}});
  });
  // Three trailing slashes go in and a single one must stand before the query. The token's "~",
  // "/", "+" and "=" must reach both the address and the Authorization header as they are.
  auto started = visit(server.url("") + "///", "tok~/+=");
  ASSERT_TRUE(started.code) << started.code.error();
  EXPECT_EQ(*started.code, 7);
  EXPECT_EQ(started.windows, std::vector<std::string>{server.url("") + "/?token=tok~/+="});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"method":"hello","params":{}})");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok~/+=");
}

TEST(RemoteVisitPage, ARuntimeThatDoesNotAnswerOpensTheErrorPageWithTheAddressAndErrorEscaped) {
  qiv::testing::ClosedPort closed;
  // `<b>` exercises the HTML escaping, and "~" the one character that the path segment encoding
  // leaves alone but a data: address here must not.
  const std::string address = closed.url("") + "/<b>~";
  auto started = visit(address, "tok");
  ASSERT_TRUE(started.code);
  ASSERT_EQ(started.windows.size(), 1u);
  const std::string& window = started.windows[0];
  ASSERT_TRUE(window.starts_with(kPrefix)) << window;
  const std::string encoded = window.substr(kPrefix.size());
  // Only letters, digits, "-", "." and "_" stand as themselves.
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      // Both digits of an escape must lie inside the text before they are read; an escape cut
      // short at the end stops the test here.
      ASSERT_LT(i + 2, encoded.size());
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) && !std::islower(encoded[i + 1]) &&
                  std::isxdigit(static_cast<unsigned char>(encoded[i + 2])) && !std::islower(encoded[i + 2]))
          << encoded.substr(i, 3);
      // Moves to the second hex digit, and the loop's own increment then reaches the next
      // character.
      i += 2;
    } else {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') << c;
    }
  }
  EXPECT_NE(encoded.find("%7E"), std::string::npos);
  const std::string page = qiv::testing::percent_decoded(encoded);
  const std::string details_at = "<summary>Details</summary><p>";
  const auto details = page.find(details_at);
  ASSERT_NE(details, std::string::npos) << page;
  EXPECT_EQ(page.substr(0, details),
            "<!doctype html><meta charset=utf-8><title>QIV</title><body style=\"font:15px system-ui;max-width:34em;"
            "margin:4em auto;padding:0 1em;color:#1d2433\"><h2>QIV on the other computer isn't answering</h2><p>Check "
            "that the other computer is on and QIV is open there, then open QIV again.</p><details "
            "style=\"color:#6b7280\">");
  // Decoding takes off the percent layer alone, so the address still shows its HTML entities.
  const std::string shown = closed.url("") + "/&lt;b&gt;~";
  const std::string error_at = page.substr(details + details_at.size());
  // The address appears twice, once as given and once inside the greeting's error, and must be
  // escaped in both places. What follows the colon is the cause's own wording and is not compared.
  ASSERT_TRUE(error_at.starts_with(shown + "</p><p>cannot reach the QIV runtime at " + shown + ": ")) << error_at;
  EXPECT_TRUE(error_at.ends_with("</p></details>"));
}

TEST(RemoteVisitPage, ARefusedTokenShowsTheRefusalOnTheErrorPage) {
  qiv::testing::FakeHttpServer server;
  server.on("POST", "/rpc", [](const RecordedRequest&) { return Reply::whole(401, "no"); });
  auto started = visit(server.url(""), "old");
  ASSERT_EQ(started.windows.size(), 1u);
  // The closing tag is part of the expected text, so anything appended after the refusal would
  // fail the test.
  EXPECT_NE(qiv::testing::percent_decoded(started.windows[0])
                .find("</p><p>the QIV runtime at " + server.url("") + " refused the access token</p>"),
            std::string::npos);
}

TEST(RemoteVisitPage, AWindowAddressThatIsNoUrlOpensNothingAndEndsWith1) {
  qiv::testing::FakeHttpServer server;
  server.on("POST", "/rpc", [](const RecordedRequest&) {
    // The greeting has to succeed here: a failed one would lead to the error page, whose address
    // does parse, and the window would open and give 7.
    return Reply::whole(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
  });
  auto started = visit(server.url(""), "a b");
  ASSERT_TRUE(started.code);
  EXPECT_EQ(*started.code, 1);
  EXPECT_TRUE(started.windows.empty());
  EXPECT_EQ(started.err.str(), "error: `" + server.url("") + "` is not an address\n");
}

TEST(RemoteVisitPage, EscapingLeavesQuotesAlone) {
  EXPECT_EQ(html_escape_text(R"(a & <b> "c" 'd')"), R"(a &amp; &lt;b&gt; "c" 'd')");
}

}  // namespace
}  // namespace qiv::ui
