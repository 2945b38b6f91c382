// Scripted stand-ins of the `claude` and `codex` tools that speak the sign-in
// and status formats the pinned tools print, and waits on an attempt's
// state, for the sign-in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qiv/connect/signin/state.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/testing/fake_cli_tool.hpp"

namespace qiv::connect::testing {

// The address the pinned claude prints (its state and challenge made up).
inline std::string claude_address() {
  return "https://claude.com/cai/oauth/authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e"
         "&response_type=code&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback"
         "&scope=user%3Ainference+user%3Aprofile&code_challenge=OB-_jxsM-iqrCqZMX76c2rKxCmrxnqhTEReN4qMC94U"
         "&code_challenge_method=S256&state=C-CfMg3uFTUuuhLUpzqzFY6hC6uSO-08nBX6g1jTuNE";
}

// `auth status` answers from the file "signed-in" in FAKE_DIR; `auth login`
// and `auth logout` run the given scripts. The login default prints the
// address, reads the code (kept in "stdin" with everything after it) and
// signs in.
inline std::string claude_script(const std::string& login =
                                     "echo 'Opening browser to sign in'\n"
                                     "echo \"If the browser didn't open, visit: " + claude_address() + "\"\n"
                                     "printf 'Paste code here if prompted > '\n"
                                     "cat > \"$FAKE_DIR/stdin\"\n"
                                     "touch \"$FAKE_DIR/signed-in\"",
                                 const std::string& logout = "rm -f \"$FAKE_DIR/signed-in\"") {
  return "case \"$1 $2\" in\n"
         "'auth status') if [ -f \"$FAKE_DIR/signed-in\" ]; then echo '{\"loggedIn\": true, \"authMethod\": "
         "\"claude.ai\"}'; else echo '{\"loggedIn\": false, \"authMethod\": \"none\"}'; exit 1; fi ;;\n"
         "'auth login')\n" + login + "\n;;\n"
         "'auth logout')\n" + logout + "\n;;\n"
         "*) exit 2 ;;\nesac\n";
}

// `login status` on standard error; `login --device-auth` runs the script.
inline std::string codex_script(const std::string& login) {
  return "case \"$1 $2\" in\n"
         "'login status') if [ -f \"$FAKE_DIR/signed-in\" ]; then echo 'Logged in using ChatGPT' >&2; else echo "
         "'Not logged in' >&2; exit 1; fi ;;\n"
         "'login --device-auth')\n" + login + "\n;;\n"
         "*) exit 2 ;;\nesac\n";
}

inline std::string codex_prompt(const std::string& page, const std::string& code) {
  return "\nWelcome to Codex [v0.169.0]\n\nFollow these steps to sign in with ChatGPT using device code "
         "authorization:\n\n1. Open this link in your browser and sign in to your account\n   \x1b[94m" +
         page + "\x1b[0m\n\n2. Enter this one-time code \x1b[90m(expires in 15 minutes)\x1b[0m\n   \x1b[94m" + code +
         "\x1b[0m\n";
}

inline std::shared_ptr<model::MapEnvironment> tools_env(const qiv::testing::FakeCliTool* claude,
                                                        const qiv::testing::FakeCliTool* codex) {
  auto env = std::make_shared<model::MapEnvironment>();
  if (claude) env->set("QIV_CLAUDE_BIN", claude->program().string());
  if (codex) env->set("QIV_CODEX_BIN", codex->program().string());
  return env;
}

// Waits (at most 20 s) until the attempt's record satisfies `holds`.
inline bool attempt_reaches(AuthorizationState& state, const std::string& id,
                            const std::function<bool(const AuthorizationAttempt&)>& holds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    {
      auto records = state.lock();
      const auto found = records->attempts.find(id);
      if (found != records->attempts.end() && holds(found->second)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline bool phase_reaches(AuthorizationState& state, const std::string& id, AttemptPhase phase) {
  return attempt_reaches(state, id, [&](const AuthorizationAttempt& a) { return a.state.phase == phase; });
}

}  // namespace qiv::connect::testing
