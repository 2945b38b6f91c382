// The upload rows of the workspace methods, through Host::call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qiv/core/base64.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {
namespace fs = std::filesystem;

// Puts either outcome in one line of text, so a check covers success and wording together: an
// answer of {"written":9} reads `ok {"written":9}`.
std::string upload_calls_outcome(const CallResult& r) { return r ? "ok " + print_json(*r) : "error " + r.error().full_text(); }

class UploadCalls : public ::testing::Test, protected testing::ChatFixture {
 protected:
  void TearDown() override {
    if (host) host->close();
  }
  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }

  std::shared_ptr<Host> host;
};

TEST_F(UploadCalls, PartsThenFinishMakeAProjectAndCancelDropsAnUpload) {
  host = open_host();
  const fs::path root = host->store().root();
  const Json parts = Json::array({Json{{"path", "index.html"}, {"data", base64_encode("<p>hi</p>")}}});
  // written counts decoded bytes: `<p>hi</p>` is 3 + 2 + 4 = 9, while its base64 text has 12
  // characters.
  EXPECT_EQ(upload_calls_outcome(call("upload_project_parts", Json{{"upload", "copy-0001"}, {"parts", parts}})),
            R"(ok {"written":9})");
  // A number is refused with the same words as a malformed id; copy-0001, at 9 characters, is
  // within the range.
  EXPECT_EQ(upload_calls_outcome(call("upload_project_parts", Json{{"upload", 5}, {"parts", parts}})),
            "error an upload id is 8 to 64 letters, digits or `-`");
  EXPECT_EQ(upload_calls_outcome(call("upload_project_parts", Json{{"upload", "copy-0001"}, {"parts", "x"}})),
            "error `parts` is a list");

  // The two refused calls above left the upload as it was, so finish finds the one part from the
  // first call.
  auto finished = call("upload_project_finish", Json{{"upload", "copy-0001"}, {"name", "Copied"}});
  ASSERT_TRUE(finished) << upload_calls_outcome(finished);
  EXPECT_EQ(finished->at("name"), "Copied");
  const std::string id = finished->at("id").get<std::string>();
  std::ifstream in(root / "workspaces" / id / "index.html");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "<p>hi</p>");
  auto stored = store::store_project_get(host->store(), id);
  // stored says the read worked, *stored that the project was found.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->name, "Copied");

  EXPECT_EQ(upload_calls_outcome(call("upload_project_parts", Json{{"upload", "copy-0002"}, {"parts", parts}})),
            R"(ok {"written":9})");
  EXPECT_EQ(upload_calls_outcome(call("upload_project_cancel", Json{{"upload", "copy-0002"}})), "ok {}");
  EXPECT_FALSE(fs::exists(root / "uploads" / "copy-0002"));
  // After a cancel the id is unknown, which is told apart from a malformed one by the message.
  EXPECT_EQ(upload_calls_outcome(call("upload_project_finish", Json{{"upload", "copy-0002"}, {"name", "X"}})),
            "error there is no upload `copy-0002`; start it again");
}

}  // namespace
}  // namespace qiv::ui
