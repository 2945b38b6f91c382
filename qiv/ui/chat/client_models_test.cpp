// The records a paired device's models view and a chat's context view are
// written from, pinned as the exact compact text a client receives: which
// keys are left out, their order, integers in full and the escapes.
#include "qiv/ui/chat/client_models.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "qiv/ui/chat/context_view.hpp"

namespace qiv::ui {
namespace {

Json parsed(std::string_view text) { return parse_json(text).value(); }

// The Models view's rows of two usable providers and one without models.
const Json& rows() {
  static const Json value = parsed(R"([
    {"provider":"openai","label":"OpenAI","ready":true,
     "model_options":[{"id":"gpt","label":"GPT","efforts":["low","high"],"default_effort":"low"},
                      {"id":"mini","label":"Mini"}]},
    {"provider":"claude","label":"Claude","ready":true,"models":["sonnet"]},
    {"provider":"ollama","label":"Ollama","ready":true,"models":[]}])");
  return value;
}

TEST(ModelsViewRecords, AreWrittenAsTheirExactText) {
  const Json providers = usable_model_choices(rows());
  // Two providers listing one spec: an exact "gpt@low" of the second does
  // not win over "gpt" with its effort "low" in the first.
  const Json both = parsed(
      R"([{"id":"openai","title":"OpenAI","models":[{"spec":"openai:gpt","title":"GPT","efforts":[{"id":"low","title":"low"}]}]},)"
      R"({"id":"other","title":"Other","models":[{"spec":"openai:gpt@low","title":"GPT low","efforts":[]}]}])");
  const std::string odd = "say \"hi\" \\ \n\r\t\b\f \x1f \x01 caf\xc3\xa9 / \xe6\x97\xa5";
  const Json odd_row = Json::array({Json{{"provider", "codex"}, {"label", odd}, {"ready", true}, {"models", {odd}}}});
  constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string_view name;
    Json written;
    std::string_view text;
  };
  const Case cases[] = {
      {"providers: no connectionId but for claude and codex, [] for no models, no defaultEffortId without one",
       providers,
       R"([{"id":"openai","title":"OpenAI","models":[)"
       R"({"spec":"openai:gpt","title":"GPT","efforts":[{"id":"low","title":"low"},{"id":"high","title":"high"}],"defaultEffortId":"low"},)"
       R"({"spec":"openai:mini","title":"Mini","efforts":[]}]},)"
       R"({"id":"claude","title":"Claude","connectionId":"claude","models":[{"spec":"claude:sonnet","title":"sonnet","efforts":[]}]},)"
       R"({"id":"ollama","title":"Ollama","models":[]}])"},
      {"no rows", usable_model_choices(Json::array()), "[]"},
      {"default without a chat's model", client_models_default(providers, std::nullopt, "Claude"), R"({"display":"Claude"})"},
      {"default of a model not listed", client_models_default(providers, "openai:gpt-5", "OpenAI gpt-5"),
       R"({"display":"OpenAI gpt-5"})"},
      {"default of a listed spec: selection first, no effortId", client_models_default(providers, "openai:mini", "OpenAI · Mini"),
       R"({"selection":{"spec":"openai:mini"},"display":"OpenAI · Mini"})"},
      {"default of a spec with a listed effort", client_models_default(providers, "openai:gpt@high", "GPT high"),
       R"({"selection":{"spec":"openai:gpt","effortId":"high"},"display":"GPT high"})"},
      {"default of an effort the model does not list", client_models_default(providers, "openai:mini@high", "Mini high"),
       R"({"display":"Mini high"})"},
      {"default of an empty effort", client_models_default(providers, "openai:gpt@", "GPT"), R"({"display":"GPT"})"},
      {"the first match in list order wins", client_models_default(both, "openai:gpt@low", "GPT low"),
       R"({"selection":{"spec":"openai:gpt","effortId":"low"},"display":"GPT low"})"},
      {"a provider's texts escaped", usable_model_choices(odd_row),
       "[{\"id\":\"codex\",\"title\":\"say \\\"hi\\\" \\\\ \\n\\r\\t\\b\\f \\u001f \\u0001 caf\xc3\xa9 / \xe6\x97\xa5\","
       "\"connectionId\":\"codex\",\"models\":[{\"spec\":\"codex:say \\\"hi\\\" \\\\ \\n\\r\\t\\b\\f \\u001f \\u0001 "
       "caf\xc3\xa9 / \xe6\x97\xa5\",\"title\":\"say \\\"hi\\\" \\\\ \\n\\r\\t\\b\\f \\u001f \\u0001 caf\xc3\xa9 / "
       "\xe6\x97\xa5\",\"efforts\":[]}]}]"},
      {"a section of no tokens", rec::write_value(ContextSection{"instructions", "Instructions", 0, "About."}),
       R"({"key":"instructions","label":"Instructions","tokens":0,"about":"About."})"},
      {"a section of the most tokens, in full", rec::write_value(ContextSection{"k", "L", most, "A."}),
       R"({"key":"k","label":"L","tokens":4294967295,"about":"A."})"},
      {"a section's texts escaped", rec::write_value(ContextSection{"k\x1f", odd, 1, "\"\\"}),
       "{\"key\":\"k\\u001f\",\"label\":\"say \\\"hi\\\" \\\\ \\n\\r\\t\\b\\f \\u001f \\u0001 caf\xc3\xa9 / \xe6\x97\xa5\","
       "\"tokens\":1,\"about\":\"\\\"\\\\\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_json(c.written), c.text) << c.name;
}

}  // namespace
}  // namespace qiv::ui
