// The Models list against its slowest piece: both status tools, the Codex
// app server's model list and the Ollama server each answer after 200 ms,
// so a list that asks them together takes about one delay, and one that
// asks them one after another about four. Prints one delayed status check
// and the whole list, and fails when the list takes more than 1.5 times
// the check.
//
//   build/dev/bench/qiv_bench_models_view
#include <chrono>
#include <cstdio>
#include <thread>

#include "qiv/model/backends/provider_rows.hpp"
#include "qiv/model/catalog/source.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/fake_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClaude = R"(sleep 0.2
echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "a@example.com"}')";

// `login status` after the delay; as an app server, the model list after it.
constexpr std::string_view kCodex = R"(if [ "$1" = login ]; then sleep 0.2; echo 'Logged in using ChatGPT'; exit 0; fi
read -r line; echo '{"id":1,"result":{}}'
read -r line
read -r line; sleep 0.2; echo '{"id":2,"result":{"data":[{"id":"gpt-9","supportedReasoningEfforts":[{"reasoningEffort":"high"}]}]}}'
cat >/dev/null)";

double seconds_since(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

}  // namespace

int main() {
  qiv::testing::FakeCliTool claude("claude", kClaude);
  qiv::testing::FakeCliTool codex("codex", kCodex);
  qiv::testing::FakeHttpServer ollama;
  ollama.on("GET", "/api/tags", [](const qiv::testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return qiv::testing::Reply::whole(200, R"({"models":[{"name":"qwen3:4b-instruct"}]})");
  });
  std::string base = ollama.url("/");
  base.pop_back();
  qiv::model::MapEnvironment env{{"PATH", "/usr/bin:/bin"},
                                 {"QIV_CLAUDE_BIN", claude.program().string()},
                                 {"QIV_CODEX_BIN", codex.program().string()},
                                 {"OLLAMA_HOST", base}};

  auto began = Clock::now();
  const auto status = qiv::model::cli_status_check(qiv::model::CliTool::claude, std::nullopt, {}, {.env = &env});
  const double one_check = seconds_since(began);

  auto catalog = std::make_shared<qiv::model::CatalogSource>(qiv::model::AccountRowOptions{.env = &env});
  began = Clock::now();
  const auto rows = qiv::model::api_key_provider_rows({.env = &env, .catalog = catalog});
  const double list = seconds_since(began);

  const bool complete = status.signed_in && rows.size() >= 3 && rows[0].ready && rows[1].ready &&
                        rows[1].models == std::vector<std::string>{"gpt-9"} && rows[2].ready;
  if (!complete) {
    std::printf("a piece did not answer as scripted\n");
    return 1;
  }
  std::printf("one status check: %.0f ms\nthe models list: %.0f ms (%.2fx)\n", one_check * 1000, list * 1000,
              list / one_check);
  return list <= 1.5 * one_check ? 0 : 1;
}
