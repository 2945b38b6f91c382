// What the model reads of the agents tools' results.
#include <gtest/gtest.h>

#include "qiv/orchestrate/agent_tools/result_texts.hpp"

namespace qiv::orchestrate {
namespace {

// Joins text and ids into one string, so a case checks both and the order of the ids. "(none)"
// stands for no summary, which differs from the empty text that a wait on no tasks gives.
std::string shown(std::string_view action, std::string_view result) {
  auto got = agent_tool_result_text(action, Json::parse(result));
  if (!got) return "(none)";
  std::string ids;
  for (const auto& id : got->identifiers) ids += " [" + id + "]";
  return got->text + ids;
}

// The cases also fix what happens at the edges: white space around a result is dropped, null
// counts as missing, "tasks" that is a text gives an empty summary, "comes_back" as the text
// "true" does not promise a return, and action names are compared with their case.
TEST(AgentToolResultTexts, EachToolInItsWords) {
  // One character over the 120 that an objective may show, so the last schedule case must end in
  // "…".
  const std::string objective(121, 'o');
  const struct {
    const char* action;
    std::string result;
    std::string want;
  } cases[] = {
      {"agents.delegate",
       R"({"task":"t-1","agent":"bob","state":"done","result":"  all good \n","error":null,"artifacts":[{"id":"abcdefghijklmnop","name":"a.md"}],"tokens":3})",
       "bob done task t-1: all good\n  produced art:abcdefghijkl a.md [t-1] [abcdefghijklmnop]"},
      {"agents.delegate", R"({"task":"t-2","agent":"bob","state":"failed","error":"no disk","taken_up":"went on"})",
       "bob failed task t-2 (error: no disk) (went on) [t-2]"},
      {"agents.wait",
       R"({"tasks":[{"task":"t-1","agent":"a","state":"done","result":"r1"},{"task":"t-2","agent":"b","state":"cancelled","artifacts":[{"id":"x","name":"n"}]}]})",
       "a done task t-1: r1\nb cancelled task t-2\n  produced art:x n [t-1] [t-2] [x]"},
      {"agents.wait", R"({"tasks":[]})", ""},
      // An automation's form: its tasks under "results", their files under "files".
      {"agents.delegate",
       R"({"results":[{"task":"t-4","agent":"bob","state":"done","result":"notes","error":null,"files":[{"id":"f1","name":"notes.md","kind":"text"}]}]})",
       "bob done task t-4: notes\n  produced art:f1 notes.md [t-4] [f1]"},
      {"agents.wait",
       R"({"results":[{"task":"t-4","agent":"bob","state":"done","result":null,"error":null,"files":[]},{"task":"t-5","agent":"eve","state":"done","result":"r","error":null,"files":[]}]})",
       "bob done task t-4\neve done task t-5: r [t-4] [t-5]"},
      {"agents.wait", R"({"tasks":"t-1"})", ""},
      {"agents.start", R"({"task":"t-3","agent":"eve","comes_back":true})",
       "started independent turn t-3 for eve; its result comes back to this chat when it finishes, do not wait"},
      {"agents.start", R"({"task":"t-3","agent":"eve","comes_back":"true"})",
       "started independent turn t-3 for eve; do not wait"},
      {"agents.create", R"({"agent":"rev","role":"reviews","tools":["*"]})", "created agent rev: reviews"},
      {"agents.message", R"({"to":"bob","delivered":"kept for its next task"})", "message to bob kept for its next task"},
      {"agents.message", R"({"to":"bob"})", "message to bob "},
      {"agents.schedule",
       R"({"schedule":"s-1","agent":"ana","objective":" send the report ","when":"every day at 09:00","next":"Mon 09:00","run":"t-9"})",
       "scheduled s-1: ana runs \"send the report\" every day at 09:00, next Mon 09:00; started run t-9 [s-1]"},
      {"agents.unschedule", R"({"schedule":"s-1","agent":"ana","paused":true,"stopped":true,"when":"w"})",
       "stopped s-1: ana runs \"\" w [s-1]"},
      {"agents.schedule", R"({"schedule":"s-1","agent":"ana","paused":true,"next":"Mon","when":"w"})",
       "paused s-1: ana runs \"\" w [s-1]"},
      {"agents.schedule", R"({"agent":"ana","objective":")" + objective + R"(","when":"w"})",
       "scheduled : ana runs \"" + std::string(120, 'o') + "…\" w []"},
      {"board.add", R"({})", "(none)"},
      {"Agents.wait", R"({"tasks":[]})", "(none)"},
  };
  // The action and the input are printed on a failure, since the loop alone would not tell which
  // case broke.
  for (const auto& c : cases) EXPECT_EQ(shown(c.action, c.result), c.want) << c.action << " " << c.result;
}

// Tries both sides of the 2400 character limit, with a last character that takes more than one
// byte, so that counting bytes would give other results.
TEST(AgentToolResultTexts, ALongResultIsClippedWithThePathThatReadsItAll) {
  // 2400 times "r" and one "é" make 2401 characters: the "é" is cut off and the note appears.
  Json result = {{"task", "t-1"}, {"agent", "bob"}, {"state", "done"}, {"result", std::string(2400, 'r') + "é"}};
  // The path is only quoted in the note, so any text would do here; this one has the form a list
  // of tasks produces.
  auto brief = task_result_brief(result, "tasks.1.result");
  EXPECT_EQ(brief.text, "bob done task t-1: " + std::string(2400, 'r') +
                            "…\n  (clipped: 2400 of 2401 characters; get_evidence on this invocation with path "
                            "\"tasks.1.result\" reads all of it)");
  // 2399 and one make exactly 2400 characters, which is 2401 bytes in UTF-8; the text must come
  // back whole and without a note.
  result["result"] = std::string(2399, 'r') + "é";
  EXPECT_EQ(task_result_brief(result, "result").text, "bob done task t-1: " + std::string(2399, 'r') + "é");
  EXPECT_EQ(agent_tool_result_presenter(), agent_tool_result_presenter()) << "one shared instance";
  // An empty object is enough for a known action: missing fields read as empty texts and a summary
  // is still made.
  EXPECT_TRUE(agent_tool_result_presenter()->present("agents.create", Json::object()));
}

}  // namespace
}  // namespace qiv::orchestrate
