// What a General turn's request carries: the unfinished turns it resumes,
// the context preview that weighs it beforehand, the recall of other chats,
// the project's skills and its own instruction file.
#include "qiv/interact/turn/general_turn.hpp"

#include <gtest/gtest.h>

#include "qiv/core/ids.hpp"
#include "qiv/interact/turn/general_turn_test_support.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/runtime/skills/catalogue_reader.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::interact {
namespace {

using testing::GeneralTurn;
using testing::reply;

// The message after an unfinished turn starts no goal of its own: it joins the old request as the
// newest follow-up. Its outer spaces are dropped and inner runs of spaces become one, so "  and
// add   a summary " is sent and stored as "and add a summary".
TEST_F(GeneralTurn, AnUnfinishedTurnIsResumedWithItsGoal) {
  model({reply("Resumed.")});
  Turn unfinished = Turn::make(0, "Write the report");
  unfinished.incomplete = true;
  unfinished.error = "interrupted: the app stopped before this turn finished";
  earlier({unfinished});
  write_call(0, "report.md", InvocationStatus::ok);
  auto r = turn("  and add   a summary ");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  auto requests = mock_->requests();
  ASSERT_FALSE(requests.empty());
  bool seen = false;
  // The searched text spans the old request, the lead-in and the follow-up without a break, so a
  // change in their order or wording fails here.
  for (const auto& m : requests.front().messages)
    seen = seen || m.content.find("Write the report\nThen they said, newest last (follow the newest where they "
                                  "differ):\n  - and add a summary") != std::string::npos;
  EXPECT_TRUE(seen);
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  // The saved turn keeps the first request apart from the follow-ups. If this turn were left
  // unfinished too, the next one could resume from that goal, as the test of a whole run below
  // does.
  EXPECT_EQ(turns->front()["goal"]["request"], "Write the report");
  EXPECT_EQ(turns->front()["goal"]["follow_ups"], Json::array({"and add a summary"}));
}

// The system text of the turn's first request, and one of its sections.
std::string system_text(const model::MockClient& mock) {
  // Without a request or a message the answer is empty text. A check that something is absent
  // would pass on that, so the tests assert that the turn succeeded first.
  auto requests = mock.requests();
  if (requests.empty() || requests.front().messages.empty()) return {};
  return requests.front().messages.front().content;
}

// The heading is passed with its line break, so the result starts at the first character of the
// section's body. "== TASK ==\nthanks\n== NEXT ==" gives "thanks" for the heading "== TASK ==\n";
// an unknown heading gives empty text.
std::string section_of(const std::string& text, std::string_view heading) {
  const auto at = text.find(heading);
  if (at == std::string::npos) return {};
  const auto start = at + heading.size();
  const auto end = text.find("\n== ", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Turn 0 is answered, so the unfinished run is turns 1 and 2. The goal comes from turn 2 but the
// calls belong to turn 1: a resume that read only the newest turn would lose the calls.
TEST_F(GeneralTurn, TheWholeRunOfUnfinishedTurnsReachesTheRequestNotJustTheNewest) {
  model({reply("Carried on.")});
  Turn interrupted = Turn::make(1, "Write the report");
  interrupted.error = "interrupted: the app stopped before this turn finished";
  Turn stopped = Turn::make(2, "Write the report");
  // A stop by the person is enough to make a turn resumable, even with `incomplete` cleared.
  stopped.incomplete = false;
  stopped.cancelled = true;
  // This goal already has one follow-up, and the new message goes behind it: {"in markdown"}
  // becomes {"in markdown", "add a summary"} in both the request and the saved turn.
  stopped.goal = Goal{.request = "Write the report", .follow_ups = {"in markdown"}, .earlier = 0};
  earlier({answered(0, "Say hello", "Hello."), interrupted, stopped});
  // Only the earlier of the two unfinished turns made calls: one finished,
  // one the process stop cut short.
  const std::string intro = write_call(1, "intro.md", InvocationStatus::ok);
  // The call is stored as failed, but its error is kInterruptedCallError, and the note therefore
  // words it as cut short with an uncertain effect.
  const std::string body =
      write_call(1, "body.md", InvocationStatus::failed, std::string(runtime::session::kInterruptedCallError));

  auto r = turn("add a summary");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const std::string system = system_text(*mock_);
  // From here on `earlier` names this text and hides the fixture's function of that name, so
  // earlier turns have to be set up above this line.
  const std::string earlier = section_of(system, "== EARLIER IN THIS CONVERSATION ==\n");
  EXPECT_NE(earlier.find("Most recent exchanges:\n  [user] Say hello\n  [you] Hello.\n"), std::string::npos)
      << earlier;
  // The note follows the transcript: the person's stop, then the calls of
  // the earlier turn with their state words.
  EXPECT_NE(earlier.find("\nYour last turn stopped before it finished."), std::string::npos) << earlier;
  // One unbroken match fixes the order of the note: the reason for the stop, then the finished
  // call, then the interrupted one. Each call ends with the short form of the id that write_call
  // returned.
  EXPECT_NE(earlier.find("\nThe person stopped it.\n  - done: files.write path=intro.md [inv:" + id_short8(intro) +
                         "]\n  - cut short (it may or may not have happened): files.write path=body.md \u2192 " +
                         std::string(runtime::session::kInterruptedCallError) + " [inv:" + id_short8(body) + "]"),
            std::string::npos)
      << earlier;
  const std::string task = section_of(system, "== TASK ==\n");
  EXPECT_NE(task.find("The person asked for this (it is not finished yet):\nWrite the report\nThen they said, newest "
                      "last (follow the newest where they differ):\n  - in markdown\n  - add a summary"),
            std::string::npos)
      << task;
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["goal"]["follow_ups"], Json::array({"in markdown", "add a summary"}));
}

// Only unfinished turns at the very end of the conversation are resumed. Turn 0 was given no
// answer, but the answered turn 1 after it ends the matter.
TEST_F(GeneralTurn, AfterAFinishedTurnNothingIsResumed) {
  model({reply("Fine.")});
  earlier({Turn::make(0, "Write the report"), answered(1, "Never mind, say hello", "Hello.")});
  auto r = turn("thanks");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const std::string system = system_text(*mock_);
  EXPECT_EQ(system.find("Your last turn stopped"), std::string::npos);
  // Position 0 means that the task opens with the bare message, without the lead-in that a resumed
  // goal has.
  EXPECT_EQ(section_of(system, "== TASK ==\n").find("thanks"), 0u) << system;
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  // A turn that resumes nothing is saved without the key, not with an empty goal.
  EXPECT_FALSE(turns->front().contains("goal"));
}

TEST_F(GeneralTurn, ThePreviewWeighsTheRequestTheTurnThenSends) {
  model({reply("Carried on.")});
  Turn stopped = Turn::make(1, "Write the report");
  stopped.error = "interrupted: the app stopped before this turn finished";
  earlier({answered(0, "Say hello", "Hello."), stopped});
  write_call(1, "intro.md", InvocationStatus::ok);

  // The preview has to come before the turn: the turn adds to the conversation, and a later
  // preview would weigh a longer transcript.
  auto preview = general_context_preview("add a summary", conversation_, deps_);
  ASSERT_TRUE(preview) << preview.error().text();
  // The transcript's own tokens, without the note on the stopped turn that
  // follows it in the request.
  EXPECT_EQ(preview->transcript_tokens,
            runtime::harness::estimate_tokens(runtime::harness::conversation_transcript(conversation_.session).value_or("")));
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_EQ(conversation_.record().turn_count, 2u);
  // The limit of 5 is above the 2 turns set up, so a turn recorded by the preview would show up as
  // a third.
  auto stored = store::store_session_turns_recent(*store_, "c1", 5);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);

  auto r = turn("add a summary");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const runtime::event::Context* first = nullptr;
  // Later steps may report their own context, so only the first event is kept. The loop takes
  // references because `first` points into forwarded_; a pointer into a copy would dangle.
  for (const auto& e : forwarded_)
    if (!first) first = std::get_if<runtime::event::Context>(&e);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->report, preview->report);
  // Two empty reports would also be equal, so this makes sure that something was weighed.
  EXPECT_GT(preview->report.total, 0u);
}

TEST_F(GeneralTurn, AnEmptyPreviewStillWeighsTheEarlierTurnsAndTheSystemText) {
  // An empty script is enough, as a preview calls no model.
  model({});
  earlier({answered(0, "Say hello", "Hello.")});
  auto preview = general_context_preview("", conversation_, deps_);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_GT(preview->report.conversation, 0u);
  EXPECT_GT(preview->report.instructions, 0u);
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(GeneralTurn, ThePreviewFailsAsTheTurnWould) {
  model({});
  conversation_.models = {};
  auto preview = general_context_preview("hello", conversation_, deps_);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, TurnErrorKind::NoModel);

  // Installs a model again, so that the second failure comes from the work context and not from
  // the missing model.
  model({});
  conversation_.record().work_item = "w-1";
  conversation_.record().execution_scope = "elsewhere";
  // The changed record must be in the store as well, because preparing a turn reloads the
  // conversation.
  ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
  preview = general_context_preview("hello", conversation_, deps_);
  ASSERT_FALSE(preview);
  // The expected text is taken from the same lookup on the same record. The test thus holds that
  // the preview passes this error on unchanged, whatever its wording.
  auto work = runtime::session::session_work_context(*store_, conversation_.record());
  ASSERT_FALSE(work);
  EXPECT_EQ(preview.error().text(), work.error().message());
}

// Everything the turn's first request offers the model, as one text.
std::string request_text(const model::MockClient& mock) {
  // Tools are joined in with their descriptions and parameters, so not finding a tool's name means
  // it is neither offered nor mentioned in the prompt.
  auto requests = mock.requests();
  if (requests.empty()) return {};
  std::string out = requests.front().system;
  for (const auto& m : requests.front().messages) out += "\n" + m.content;
  for (const auto& t : requests.front().tools) out += "\n" + t.name + " " + t.description + " " + t.parameters.dump();
  return out;
}

TEST_F(GeneralTurn, RecallOfOtherChatsComesOnceAnotherChatOfTheProjectHasTurns) {
  // The second chat exists from the start but has no turns, so the first check shows that a mere
  // chat does not bring the recall tools.
  auto other = runtime::session::session_record_insert(*store_, "c2", project_.id, CarryPolicy{}, "mock:m1");
  ASSERT_TRUE(other);
  model({reply("One.")});
  ASSERT_TRUE(turn("first").outcome);
  EXPECT_EQ(request_text(*mock_).find("conversations.search"), std::string::npos);

  ASSERT_TRUE(runtime::session::session_turn_record_append(*store_, *other, answered(0, "plan the launch", "Planned.")));
  // Each call of model() puts a fresh mock in mock_, so the first request read below is this
  // turn's and not the previous one's.
  model({reply("Two.")});
  ASSERT_TRUE(turn("second").outcome);
  EXPECT_NE(request_text(*mock_).find("conversations.search"), std::string::npos);
}

// A skills layer with one skill; its adapter answers skills.read.
class OneSkill final : public runtime::harness::SkillReader {
 public:
  class Adapter final : public runtime::ToolAdapter {
   public:
    std::string namespace_name() const override { return "skills"; }
    std::vector<runtime::ActionDescriptor> descriptors() const override {
      return {runtime::ActionDescriptor::make("skills.read", "read a skill's instructions by its name",
                                              RiskTier::read)};
    }
    // The arguments are ignored and the answer is fixed. The test using this reader has the model
    // answer at once, so there only the offered descriptor matters.
    runtime::ToolResult call(std::string_view, const Json&, const runtime::CallContext&) const override {
      runtime::ToolOutput out;
      out.value = Json{{"skill", "deploy"}, {"instructions", "Run make."}, {"files", Json::array()}};
      return out;
    }
  };
  std::expected<std::optional<runtime::harness::TurnSkills>, RuntimeError> turn_skills(
      std::string_view project) const override {
    // Noted before `none` is looked at, so a project without skills is recorded too. The list is
    // mutable because this method is const.
    asked.push_back(std::string(project));
    // An empty optional is a successful answer meaning no skills; a failure would be the
    // RuntimeError instead.
    if (none) return std::nullopt;
    return runtime::harness::TurnSkills{.text = "- deploy: ship the site", .adapter = std::make_shared<Adapter>()};
  }
  bool none = false;
  mutable std::vector<std::string> asked;
};

TEST_F(GeneralTurn, TheProjectsSkillsGiveTheSkillsSectionAndTheirReader) {
  auto skills = std::make_shared<OneSkill>();
  deps_.skills = skills;
  model({reply("Done.")});
  ASSERT_TRUE(turn("deploy it").outcome);
  // Comparing the whole list also shows that one turn asks exactly once.
  EXPECT_EQ(skills->asked, std::vector<std::string>{project_.id});
  const std::string offered = request_text(*mock_);
  EXPECT_NE(offered.find("== SKILLS ==\n- deploy: ship the site"), std::string::npos) << offered;
  EXPECT_NE(offered.find("skills.read"), std::string::npos);

  // deps_ shares this object, so the change reaches the next turn, which must ask again rather
  // than reuse the earlier skills.
  skills->none = true;
  model({reply("Done.")});
  ASSERT_TRUE(turn("deploy it").outcome);
  EXPECT_EQ(request_text(*mock_).find("skills.read"), std::string::npos);
  EXPECT_EQ(request_text(*mock_).find("== SKILLS =="), std::string::npos);
}

TEST_F(GeneralTurn, AProjectSkillIsListedAndItsInstructionsReachTheModel) {
  dir_.write("site/.agents/skills/deploy/SKILL.md",
             "---\nname: deploy\ndescription: Ship the site to the server.\n---\nRun make deploy, then check the page.\n");
  dir_.write("site/.agents/skills/deploy/references/hosts.md", "web-1");
  // This skill's front matter has no name, yet it is listed as "tidy", which is its folder's name.
  dir_.write("builtin/tidy/SKILL.md", "---\ndescription: Tidy the notes.\n---\nSort them.\n");
  deps_.skills = std::make_shared<runtime::skills::CatalogueSkillReader>(
      deps_.engine, std::vector<std::filesystem::path>{dir_ / "builtin"}, std::vector<std::string>{"*"},
      runtime::skills::kTurnSkillTokens);
  // The first reply calls the tool, which forces a second request carrying its result; the second
  // reply ends the turn.
  model({reply("", {model::ToolCall{"c1", "skills.read", Json{{"name", "deploy"}}}}), reply("Deployed.")});
  auto r = turn("deploy the site");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const auto requests = mock_->requests();
  ASSERT_GE(requests.size(), 2u);
  std::string first;
  for (const auto& message : requests.front().messages) first += message.content + "\n";
  EXPECT_NE(first.find("- deploy: Ship the site to the server.\n- tidy: Tidy the notes.\n"), std::string::npos)
      << first;
  std::string seen;
  for (const auto& message : requests.back().messages) seen += message.content + "\n";
  EXPECT_NE(seen.find("Run make deploy, then check the page."), std::string::npos) << seen;
  // The skill's further file is named to the model by its path; its content is not checked here.
  EXPECT_NE(seen.find("references/hosts.md"), std::string::npos) << seen;

  // A list naming one skill offers only that one.
  deps_.skills = std::make_shared<runtime::skills::CatalogueSkillReader>(
      deps_.engine, std::vector<std::filesystem::path>{dir_ / "builtin"}, std::vector<std::string>{"tidy"},
      runtime::skills::kTurnSkillTokens);
  model({reply("Fine.")});
  ASSERT_TRUE(turn("tidy up").outcome);
  const std::string offered = request_text(*mock_);
  EXPECT_NE(offered.find("- tidy: Tidy the notes."), std::string::npos);
  // The list of names filters the project's own skills too: deploy lies in the project's folder
  // and is still left out.
  EXPECT_EQ(offered.find("- deploy:"), std::string::npos);
}

// The chat turn reads the project's own instruction file itself, under the
// runtime's names for it when it has some, else AGENTS.md.
TEST_F(GeneralTurn, TheProjectsInstructionFileReachesTheRequest) {
  // Both files are there for both turns, so only the runtime's setting decides which one is read.
  dir_.write("site/AGENTS.md", "Run make before you answer.\n");
  dir_.write("site/NOTES.md", "Keep a changelog.\n");
  model({reply("Fine.")});
  ASSERT_TRUE(turn("check the build").outcome);
  EXPECT_NE(request_text(*mock_).find("Run make before you answer."), std::string::npos) << request_text(*mock_);

  auto named = std::make_shared<sdk::QivRuntime>();
  named->instruction_files = {"NOTES.md"};
  deps_.runtime = named;
  model({reply("Fine.")});
  ASSERT_TRUE(turn("check the build").outcome);
  const std::string text = request_text(*mock_);
  EXPECT_NE(text.find("Keep a changelog."), std::string::npos) << text;
  // The runtime's names replace AGENTS.md and are not added to it.
  EXPECT_EQ(text.find("Run make before you answer."), std::string::npos) << text;
}

}  // namespace
}  // namespace qiv::interact
