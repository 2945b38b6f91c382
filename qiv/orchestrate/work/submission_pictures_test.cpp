// The pictures of an admitted message loaded again from the project folder
// (the store's own folder for a project that names none).
#include "qiv/orchestrate/work/submission_pictures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "qiv/orchestrate/work/work_test_support.hpp"

namespace qiv::orchestrate {
namespace {

// folder and write are public because the case table's lambdas call them through a reference to
// the fixture, where protected members would not be reachable.
class SubmissionPicturesLoad : public testing::WorkFixture {
 public:
  std::filesystem::path folder() const { return store_->root() / "workspaces" / "p1"; }

  void write(const std::string& name, const std::string& bytes) {
    // The folder first appears with a write, so a test that writes nothing can check that loading
    // did not make it.
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << bytes;
  }

 protected:

  // An admitted message with these pictures, recorded as intake records them.
  void sent_with(const std::vector<std::string>& paths) {
    // Takes path, size and digest from the files as they are now; later edits are measured against
    // these.
    auto images = read_task_pictures(folder(), paths);
    ASSERT_TRUE(images) << images.error().full_text();
    Submission s = submit("wr-1", "look", 0, 1, false);
    s.images = std::move(*images);
    put_submission(s);
  }

  std::string refusal(std::string_view receipt = "wr-1") {
    // Success becomes a word too, so a load that should have been refused shows up as a plain
    // mismatch.
    auto loaded = load_submission_pictures(*orch_, receipt);
    return loaded ? std::string("loaded") : loaded.error().message;
  }
};

// The eight signature bytes of a PNG and four of filler, 12 in all; the tests add a suffix to tell
// the files apart.
const std::string kPng = "\x89PNG\r\n\x1a\n....";

TEST_F(SubmissionPicturesLoad, AMessageWithoutPicturesLooksForNoFolder) {
  submit("wr-1", "plain", 0, 1, false);
  auto loaded = load_submission_pictures(*orch_, "wr-1");
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  EXPECT_TRUE(loaded->paths.empty());
  EXPECT_TRUE(loaded->pictures.empty());
  EXPECT_FALSE(std::filesystem::exists(folder())) << "the folder would have been made";
  EXPECT_EQ(refusal("wr-gone"), "the admitted message is unavailable");
}

TEST_F(SubmissionPicturesLoad, ThePicturesComeBackInOrderWhileTheyAreTheFilesThatWereSent) {
  write("a.png", kPng + "a");
  write("b.png", kPng + "bb");
  // Sent against name order, so a sorted result would fail.
  sent_with({"b.png", "a.png"});
  auto loaded = load_submission_pictures(*orch_, "wr-1");
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  EXPECT_EQ(loaded->paths, (std::vector<std::string>{"b.png", "a.png"}));
  ASSERT_EQ(loaded->pictures.size(), 2u);
  EXPECT_EQ(loaded->pictures[0].bytes, kPng + "bb");
  EXPECT_EQ(loaded->pictures[1].media_type, "image/png");
}

TEST_F(SubmissionPicturesLoad, APictureChangedMovedOrGoneStopsTheLoad) {
  // Only b.png is touched, the middle one of three. The edit swaps "bb" for "XX", so the size
  // stays 14 bytes and the digest alone gives it away. The link points at a picture that is itself
  // unchanged and is still refused.
  const struct {
    const char* name;
    std::function<void(SubmissionPicturesLoad&)> after_sending;
    const char* refusal;
  } cases[] = {
      {"edited in place", [](auto& t) { t.write("b.png", kPng + "XX"); },
       "The picture b.png changed or was removed after it was sent."},
      {"deleted", [](auto& t) { std::filesystem::remove(t.folder() / "b.png"); },
       "The picture b.png is not in the project folder."},
      {"replaced by a link", [](auto& t) {
         std::filesystem::remove(t.folder() / "b.png");
         std::filesystem::create_symlink(t.folder() / "a.png", t.folder() / "b.png");
       },
       "The picture b.png is not in the project folder."},
  };
  for (const auto& c : cases) {
    // It must go before the writes: writing b.png through the link would overwrite a.png. With no
    // such file, remove just returns false.
    std::filesystem::remove(folder() / "b.png");  // the last case's link
    write("a.png", kPng + "a");
    write("b.png", kPng + "bb");
    write("c.png", kPng + "c");
    sent_with({"a.png", "b.png", "c.png"});
    c.after_sending(*this);
    EXPECT_EQ(refusal(), c.refusal) << c.name;
  }
  // A path that climbs out of the folder, as no intake would record it.
  Submission s = submit("wr-2", "look", 1, 2, false);
  // Set by hand, since sent_with would have to read the file; the refusal is about the path.
  s.images = {TaskImage{"../a.png", std::string(64, '0'), 9}};
  put_submission(s);
  EXPECT_EQ(refusal("wr-2"), "The picture ../a.png is not in the project folder.");
}

}  // namespace
}  // namespace qiv::orchestrate
