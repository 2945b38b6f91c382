/*
 * Compares the turn's small texts with exact strings, so a changed word or line break in them
 * fails here. The text tests need just a setup built around a client that can take or refuse
 * pictures. The project section is tested through a fixture that stores one project before each
 * test and adds artifacts on demand. Inputs are sized to fall on either side of the limits.
 */
#include "qiv/runtime/harness/turn_task_text.hpp"

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness {
namespace {

// A model client whose picture support the test chooses.
class TurnTaskTextPictureClient final : public model::ModelClient {
 public:
  explicit TurnTaskTextPictureClient(bool pictures) : pictures_(pictures) {}
  // An empty reply is enough: the functions under test ask the client about pictures and never
  // send it a request.
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    return model::ModelReply{};
  }
  bool accepts_pictures() const override { return pictures_; }
  std::string label() const override { return "pictures"; }
  std::string spec() const override { return "test:pictures"; }

 private:
  bool pictures_;
};

// The same client serves as auxiliary and main model; the picture functions look at the main one.
HarnessSetup setup_with(bool pictures) {
  auto client = std::make_shared<TurnTaskTextPictureClient>(pictures);
  model::MapEnvironment env;
  return HarnessSetup::make(client, client, env);
}

TEST(TurnTaskText, PlanModePrefixesTheTask) {
  HarnessSetup setup = setup_with(false);
  setup.execution_mode = ExecutionMode::plan;
  // An empty input leaves the bare prefix, which shows that nothing else is added.
  EXPECT_EQ(task_text_for_mode(setup, "", 6000), std::string(kPlanOnlyPrefix));
  setup.execution_mode = ExecutionMode::auto_;
  // Outside Plan mode the input keeps its outer white space: this path does not trim.
  EXPECT_EQ(task_text_for_mode(setup, "  fix it \n", 6000), "  fix it \n");
}

TEST(TurnTaskText, UnfinishedRequestReplacesTheInputWithinItsLimit) {
  struct Case {
    std::uint32_t budget;
    std::size_t limit;
  };
  // One budget for each part of the rule: half of 1024 is 512 and is raised to 1000, half of 6000
  // is used as it is, and half of 48000 is lowered to 4000.
  for (const Case& c : {Case{1024, 1000}, Case{6000, 3000}, Case{48000, 4000}}) {
    HarnessSetup setup = setup_with(false);
    // 5000 characters exceed the largest limit, so the request is clipped in all three cases.
    setup.unfinished_request = Goal{std::string(5000, 'r'), {}, 0};
    EXPECT_EQ(task_text_for_mode(setup, "ignored", c.budget), "The person asked for this (it is not finished yet):\n" +
                                                                  std::string(c.limit, 'r') +
                                                                  "\u2026 (the rest is in the conversation)")
        << c.budget;
  }
}

TEST(TurnTaskText, UnfinishedRequestShowsTheNewestFollowUps) {
  // A limit of 1000 shows 1000 / 500 = 2 of the 3 follow-ups; the skipped one and the 4 earlier
  // make the 5 in the text. Each may have 1000 / 8 = 125 characters, so the 100 of the last one
  // stay whole.
  Goal goal{"  build the site  ", {"one", "two", std::string(100, 't')}, 4};
  EXPECT_EQ(unfinished_request_text(goal, 1000),
            "The person asked for this (it is not finished yet):\nbuild the site"
            "\nThen they said, newest last (follow the newest where they differ):"
            "\n  (+5 earlier messages)"
            "\n  - two"
            "\n  - " +
                std::string(100, 't') +
                "\nIf their newest message asks for something else, do that instead; the task above stays "
                "unfinished.");
  // Below 648 characters a follow-up is cut to 80 in all, its white space
  // made single blanks.
  Goal short_limit{"x", {std::string(100, 'f'), "also\n\n  the   footer"}, 0};
  // 600 / 500 is 1 and is raised to 2, so both follow-ups appear. The ellipsis counts towards the
  // 80, which leaves 79 of the letters.
  const std::string cut = unfinished_request_text(short_limit, 600);
  EXPECT_NE(cut.find("\n  - " + std::string(79, 'f') + "\u2026\n"), std::string::npos);
  EXPECT_NE(cut.find("\n  - also the footer\n"), std::string::npos);
  // From 4000 on, eight follow-ups of up to 500 characters.
  Goal many{"x", std::vector<std::string>(10, std::string(600, 'm')), 0};
  // 4000 / 500 gives 8 of the 10 follow-ups, hence the 2 hidden ones. 4000 / 8 is 500 characters
  // each, the ellipsis included.
  const std::string text = unfinished_request_text(many, 4000);
  EXPECT_NE(text.find("(+2 earlier messages)"), std::string::npos);
  EXPECT_NE(text.find("\n  - " + std::string(499, 'm') + "\u2026\n"), std::string::npos);
}

TEST(TurnTaskText, JoinedInputAndWords) {
  HarnessSetup setup = setup_with(false);
  EXPECT_EQ(prompt_join_lines(setup, "now this"), "now this");
  setup.unfinished_request = Goal{"first", {"then a", "then b"}, 0};
  EXPECT_EQ(prompt_join_lines(setup, "now this"), "first\nthen a\nthen b\nnow this");

  EXPECT_EQ(prompt_join_words(setup, "text"), "text");
  Focus focus;
  // A surface with no path must add nothing, not even the blank; the path is filled in afterwards
  // to see both.
  focus.surface = SurfaceRef{"board", "Plan", std::nullopt, std::nullopt, std::nullopt};
  setup.workspace_focus = focus;
  EXPECT_EQ(prompt_join_words(setup, "text"), "text");
  setup.workspace_focus->surface->path = "docs/a.md";
  EXPECT_EQ(prompt_join_words(setup, "text"), "text docs/a.md");
  EXPECT_EQ(join_with_blank_line("a", "b"), "a\n\nb");
}

TEST(TurnTaskText, PicturesTravelOnlyToModelsThatTakeThem) {
  // Three bytes stand in for an image, as nothing here decodes it. The same picture is used three
  // times, so the expected cost is 3 * 1600 = 4800.
  auto picture = model::MessagePicture{"image/png", std::make_shared<const std::vector<std::uint8_t>>(3, 1)};
  HarnessSetup taking = setup_with(true);
  taking.pictures = {picture, picture, picture};
  ChatMessage sent = attach_pictures(taking, "ctx");
  EXPECT_EQ(sent.content, "ctx");
  EXPECT_EQ(sent.pictures.size(), 3U);
  EXPECT_EQ(picture_token_cost(taking), 4800U);

  HarnessSetup refusing = setup_with(false);
  refusing.pictures = {picture, picture, picture};
  ChatMessage noted = attach_pictures(refusing, "ctx");
  // Three pictures are refused but the note appears once, and the message carries none of them.
  EXPECT_EQ(noted.content, "ctx" + std::string(kPicturesNotSentNote));
  EXPECT_TRUE(noted.pictures.empty());
  EXPECT_EQ(picture_token_cost(refusing), 0U);

  EXPECT_EQ(attach_pictures(setup_with(true), "plain").pictures.size(), 0U);
}

TEST(TurnTaskText, ClipWithNote) {
  EXPECT_EQ(clip_chars_with_note("  abcdefgh \n", 5), "abcde\u2026\n(clipped: 5 of 8 characters)");
  EXPECT_EQ(clip_chars_with_note("  abc ", 5), "abc");
  // Each of these letters takes two bytes in UTF-8, so the text has ten bytes but five characters.
  // A limit applied to bytes would clip it.
  EXPECT_EQ(clip_chars_with_note("ééééé", 5), "ééééé");
}

class TurnProjectSection : public ::testing::Test {
 protected:
  runtime::testing::StoreFixture fx;
  Project project = [] {
    Project p = Project::make("Site", "");
    p.workspace = "/work/site";
    return p;
  }();

  // The project is stored first because rendering looks it up before it lists artifacts.
  void SetUp() override { ASSERT_TRUE(store::store_project_put(*fx.store, project)); }

  void add_artifacts(int n) {
    for (int i = 0; i < n; ++i) {
      Artifact a = Artifact::make("artifact-id-" + std::to_string(100 + i), "f" + std::to_string(i) + ".md",
                                  artifact_kind::Text{}, 1, provenance::Ingested{"x"});
      // The index becomes the seconds of the creation time, so a higher number is newer. This
      // keeps the order definite, and it holds for up to 60 artifacts.
      a.created_at = Timestamp::from_civil(2025, 1, 1, 0, 0, static_cast<unsigned>(i));
      ASSERT_TRUE(store::store_artifact_put(*fx.store, project.id, a));
    }
  }
};

TEST_F(TurnProjectSection, WithoutArtifacts) {
  EXPECT_EQ(render_project_artifacts(*fx.store, project.id).value(),
            "Project: Site \u2014 /work/site\nArtifacts: none yet (ingest a file or capture one first).");
}

TEST_F(TurnProjectSection, ListsTwelveNewestAndCountsTheRest) {
  // One more than the list shows. The newest, f12, must come first and f1 last, while f0 is left
  // to the count. The ids differ after their twelfth character, so they all read "artifact-id-"
  // once shortened.
  add_artifacts(13);
  const std::string text = render_project_artifacts(*fx.store, project.id).value();
  EXPECT_TRUE(
      text.starts_with("Project: Site \u2014 /work/site\nArtifacts, newest first (pass `art:<id>` as the "
                       "`artifact` argument):\n  - art:artifact-id- f12.md (text)\n"));
  EXPECT_TRUE(
      text.ends_with("  - art:artifact-id- f1.md (text)\n  (+1 more; search_evidence finds them by content "
                     "or name)"));
}

// A project that is not there must come back as an error that names it, not as an empty section.
TEST_F(TurnProjectSection, UnknownProjectIsAnError) {
  auto missing = render_project_artifacts(*fx.store, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nope");
}

}  // namespace
}  // namespace qiv::runtime::harness
