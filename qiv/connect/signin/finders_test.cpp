#include "qiv/connect/signin/finders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/os/process.hpp"

namespace qiv::connect {
namespace {

// What the pinned `claude auth login --claudeai` prints, offline.
constexpr std::string_view kPrinted =
    "https://claude.com/cai/oauth/authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e"
    "&response_type=code&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback"
    "&scope=org%3Acreate_api_key+user%3Aprofile+user%3Ainference+user%3Asessions%3Aclaude_code+user%3Amcp_servers"
    "+user%3Afile_upload+user%3Aplugins+user%3Aprivacy_consents%3Awrite"
    "&code_challenge=OB-_jxsM-iqrCqZMX76c2rKxCmrxnqhTEReN4qMC94U&code_challenge_method=S256"
    "&state=C-CfMg3uFTUuuhLUpzqzFY6hC6uSO-08nBX6g1jTuNE";
constexpr std::string_view kRedirect = "redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback";

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(ClaudeAuthorizeUrlFind, TheAddressThePinnedToolPrintsIsTakenAsPrinted) {
  const SignInSettings settings;
  const std::string output = "Opening browser to sign in\xE2\x80\xA6\nIf the browser didn't open, visit: " +
                             std::string(kPrinted) + "\nPaste code here if prompted > ";
  EXPECT_EQ(claude_authorize_url_find(output, settings), std::string(kPrinted));
  EXPECT_EQ(claude_authorize_url_find(kPrinted, settings), std::string(kPrinted)) << "ending the output is enough";
}

TEST(ClaudeAuthorizeUrlFind, AnAddressBreakingARuleIsRefused) {
  const SignInSettings settings;
  const std::string p(kPrinted);
  struct Case {
    const char* name;
    std::string address;
    bool found;
  };
  const std::vector<Case> cases = {
      {"an unknown key", p + "&prompt=login", false},
      {"an escaped key", replaced(p, "&state=", "&st%61te="), false},
      {"a second state", p + "&state=again", false},
      {"an empty scope", replaced(p, p.substr(p.find("&scope="), p.find("&code_challenge=") - p.find("&scope=")), "&scope="),
       false},
      {"a method other than S256", replaced(p, "code_challenge_method=S256", "code_challenge_method=plain"), false},
      {"another redirect", replaced(p, "platform.claude.com", "evil.example"), false},
      {"a trailing &", p + "&", false},
      {"two equal redirect_uri", p + "&" + std::string(kRedirect), true},
      {"two redirect_uri written apart",
       p + "&redirect_uri=https://platform.claude.com/oauth/code/callback", false},
      {"code not true", replaced(p, "code=true", "code=yes"), false},
      {"a piece without =", p + "&state", false},
      {"a bad escape", replaced(p, "%3A%2F%2F", "%3A%2F%2"), false},
      {"another host", replaced(p, "claude.com/cai", "claude.example/cai"), false},
      {"another path", replaced(p, "/cai/oauth/authorize", "/oauth/authorize"), false},
      {"a port", replaced(p, "claude.com/", "claude.com:8443/"), false},
      {"a user", replaced(p, "https://", "https://me@"), false},
      {"a fragment", p + "#top", false},
      {"plain http", replaced(p, "https://", "http://"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_authorize_url_find(c.address, settings).has_value(), c.found) << c.name;
  }
}

TEST(ClaudeAuthorizeUrlFind, OnlyTheFirstAddressCounts) {
  const SignInSettings settings;
  const std::string output = "See https://docs.example/claude-code for help\n" + std::string(kPrinted) + "\n";
  EXPECT_EQ(claude_authorize_url_find(output, settings), std::nullopt);
}

// The query as node's URL keeps it is the form the finder reads.
TEST(UrlQueryNormalised, MatchesNodesUrl) {
  const std::vector<std::string> queries = {
      "a=b&c=d", "a=%41%zz", "q=\"quoted\"&t='it'", "x=<y>", "e=caf\xC3\xA9", "s=a+b%20c", "k={}|^`[]\\~!$()*,;:@/?",
  };
  std::string script = "for (const q of process.argv.slice(1)) console.log(new URL('https://h/p?' + q).search.slice(1));";
  os::Command node{.program = "node", .args = {"-e", script}};
  for (const auto& q : queries) node.args.push_back(q);
  if (!os::find_program("node")) GTEST_SKIP() << "node is not installed";
  std::vector<std::string> lines;
  auto status = os::run(node, [&](os::OutputStream s, std::string_view line) {
    if (s == os::OutputStream::out) lines.emplace_back(line);
  }, {});
  ASSERT_TRUE(status && status->success());
  ASSERT_EQ(lines.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(url_query_normalised(queries[i]), lines[i]) << queries[i];
}

TEST(CodexDevicePromptFind, FindsThePageAndTheCodeBelowTheirLines) {
  const SignInSettings settings;
  const std::string heading = "2. Enter this one-time code (expires in 15 minutes)";
  const auto prompt = [&](std::string_view code) {
    return "Welcome to Codex\r\n  1. Open this link in your browser and sign in\n\n   \x1b[94m" + settings.codex_device_page +
           "\x1b[0m\n\n  " + heading + "\n\x1b[1;94m   " + std::string(code) + "\x1b[0m  \r\n";
  };
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"coloured and indented", prompt("ABCD-12345"), "ABCD-12345"},
      {"a lower-case letter", prompt("ABCD-1234a"), std::nullopt},
      {"65 characters", prompt(std::string(65, 'A')), std::nullopt},
      {"64 characters", prompt(std::string(64, 'A')), std::string(64, 'A')},
      {"the code not yet printed", prompt("").substr(0, prompt("").rfind(heading) + heading.size()), std::nullopt},
      {"no page line", "  " + heading + "\nABCD-12345\n", std::nullopt},
      {"not UTF-8", prompt("ABCD-12345") + "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = codex_device_prompt_find(c.output, settings);
    if (!c.code) {
      EXPECT_EQ(found, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->first, settings.codex_device_page) << c.name;
    EXPECT_EQ(found->second, *c.code) << c.name;
  }
}

}  // namespace
}  // namespace qiv::connect
