// The origin against the built program served as the place, reached the
// way the program reaches another computer: a link of the links registry,
// its runtime client speaking /rpc with the place's token. A Git project
// is copied, changed there, counted, and brought back with the person's
// choices.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/places/copy/copy_bring.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"
#include "qiv/ui/places/links/place_links.hpp"
#include "qiv/ui/places/links/runtime_links.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// Reads the whole file and names it by its 64-digit SHA-256, so a mismatch below prints two short
// texts instead of megabytes of file bytes.
std::string digest_of(const std::filesystem::path& file) { return sha256_hex(qiv::testing::read_file(file)); }

// Makes the parent folders first, as opening an ofstream does not; trunc replaces an older file's
// whole content. A failed open or write raises nothing here and shows only in the expectations
// after it.
void origin_program_write_to(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Puts "ok " before a success only, so one comparison checks the outcome, the values and the order
// of the keys, and a failing one prints the refusal's own text.
std::string origin_program_text_of(const std::expected<Json, UiError>& answer) {
  return answer ? "ok " + print_json(*answer) : answer.error().full_text();
}

// The program's client of a linked runtime, counting the parts the other
// program took raw.
class CountingRawParts final : public interact::RuntimeClient {
 public:
  CountingRawParts(std::shared_ptr<interact::RuntimeClient> inner, std::shared_ptr<std::atomic<int>> taken)
      : inner_(std::move(inner)), taken_(std::move(taken)) {}
  std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json& params,
                                                         std::stop_token stop) override {
    return inner_->call(method, params, std::move(stop));
  }
  // Parts may be out on several threads at once, so this can run concurrently; the counter is
  // atomic and shared for that reason.
  std::expected<std::optional<Json>, interact::RuntimeClientError> put(std::string_view target, std::string_view body,
                                                                       std::stop_token stop) override {
    auto answer = inner_->put(target, body, std::move(stop));
    // Two layers must hold: the put did not fail, and its optional has an answer inside. An empty
    // optional is not counted as a part taken raw.
    if (answer && *answer) ++*taken_;
    return answer;
  }
  std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token stop) override {
    return inner_->subscribe(std::move(stop));
  }

 private:
  std::shared_ptr<interact::RuntimeClient> inner_;
  std::shared_ptr<std::atomic<int>> taken_;
};

// Holds a served program as the place and a Host in this process as the origin, joined by one link
// named "lab". Members go in reverse order of declaration, so `stop` goes before `program`, and
// both before `home`, the folder the program was started on.
class ServedCopyOrigin : public ::testing::Test {
 protected:
  // The order matters: the token is made before the program starts, the address is known only from
  // the program's first line, and the link and the host need both. A failed ASSERT leaves SetUp
  // early and the test body does not run.
  void SetUp() override {
    std::filesystem::create_directories(home.path() / "store");
    AccessFile access(home.path() / "store" / "access.json");
    token = access.create_token("origin runtime").value();
    program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
    stop.emplace(program);
    const std::string line = served::Program::read_line(program.out, 60s);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line << served::Program::read_line(program.err, 1s);
    // Keeps the line up to its first space or newline. With neither, find_first_of gives npos and
    // substr keeps the whole line.
    address = line.substr(0, line.find_first_of(" \n"));
    links->set({{"lab", address, token}});
    project.workspace = work.path().string();
    // copy_query_state and copy_bring are given a held chat with only the project's id, so the
    // project must be in the store for them.
    ASSERT_TRUE(store::store_project_put(*fixture.store, project));
    HostOptions options;
    options.engine = fixture.next_engine();
    options.places.links = std::make_shared<RegistryPlaceLinks>(links);
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }
  void TearDown() override {
    // TearDown runs after a failed SetUp too, when the host may never have been opened.
    if (host) host->close();
  }

  qiv::testing::TempDir home;
  std::string token;
  served::Program program;
  std::optional<served::StopOnExit> stop;
  std::string address;
  // Must stay above `links`, whose initializer copies this pointer: members are initialized in the
  // order they are declared.
  std::shared_ptr<std::atomic<int>> raw_parts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<interact::Links> links = std::make_shared<interact::Links>(
      interact::LinkWatcherStart{},
      [raw = raw_parts](const std::string& url, const std::string& token) -> std::shared_ptr<interact::RuntimeClient> {
        // Each client the registry asks for gets its own wrapper, all adding to the one counter.
        return std::make_shared<CountingRawParts>(runtime_client_factory()(url, token), raw);
      });
  testing::HostFixture fixture;
  qiv::testing::TempDir work;
  Project project = Project::make("Notes", "");
  std::shared_ptr<Host> host;
};

// Follows one project through two copies, work on both sides and two Brings; each stage starts
// from what the one before left on both disks.
TEST_F(ServedCopyOrigin, AGitProjectIsCopiedChangedThereCountedAndBroughtBack) {
  const PlaceLink place = copy_place(*host, "lab");
  ASSERT_EQ(std::system(("git -C '" + work.path().string() + "' init -q").c_str()), 0);
  work.write(".gitignore", "*.log\n");
  work.write("a.txt", "alpha");
  work.write("src/b.txt", "beta");
  work.write("c.txt", "gamma");
  work.write("x.log", "ignored");

  // The four listed files and every file of `.git`.
  std::size_t git_files = 0;
  // How many files `git init` writes depends on its templates, so they are counted rather than
  // written as a fixed number.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path() / ".git")) {
    git_files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(origin_program_text_of(copy_project_to_runtime(*host, place, project, false, {})),
            "ok {\"sent\":" + std::to_string(4 + git_files) + ",\"kept_back\":[],\"refused\":[]}");
  const Json state =
      copy_forward(*host, place, "copy_state", copy_call_params(host->runtime_id(), project), {}).value();
  // The place keeps the copy under a project id of its own, which only its copy_state answer
  // tells.
  const auto there = home.path() / "store" / "workspaces" / state["project"]["id"].get<std::string>();
  for (const char* name : {".gitignore", "a.txt", "src/b.txt", "c.txt", ".git/HEAD"}) {
    EXPECT_EQ(digest_of(there / name), digest_of(work.path() / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(there / "x.log"));

  // `.git` goes only the first time.
  std::filesystem::remove(there / ".git/description");
  work.write("a.txt", "alpha two");
  EXPECT_EQ(origin_program_text_of(copy_project_to_runtime(*host, place, project, false, {})),
            R"(ok {"sent":1,"kept_back":[],"refused":[]})");
  EXPECT_EQ(qiv::testing::read_file(there / "a.txt"), "alpha two");
  EXPECT_FALSE(std::filesystem::exists(there / ".git/description"));

  // Work there: b changed, c deleted, a changed on both sides.
  origin_program_write_to(there / "src/b.txt", "beta there");
  std::filesystem::remove(there / "c.txt");
  origin_program_write_to(there / "a.txt", "alpha there");
  work.write("a.txt", "alpha here");
  interact::HeldChat held;
  held.session = "s1";
  held.place = "lab";
  held.project = project.id;
  auto counted = copy_query_state(*host, held, {});
  ASSERT_TRUE(counted) << counted.error();
  // a.txt, src/b.txt and c.txt. The removed `.git/description` is not among them, so `.git` is
  // left out of the count.
  EXPECT_EQ((*counted)["count"], 3);
  EXPECT_EQ((*counted)["both"], Json::array({"a.txt"}));

  const CopyBringServices services;
  // With no choices given, the Bring takes what changed only there, the edit of b and the deletion
  // of c, and leaves a.txt waiting because both sides changed it.
  EXPECT_EQ(origin_program_text_of(copy_bring(*host, held, {}, false, services, {})),
            R"(ok {"written":["src/b.txt"],"deleted":["c.txt"],"refused":[],"kept_mine":[],"waiting":["a.txt"]})");
  EXPECT_EQ(qiv::testing::read_file(work.path() / "src/b.txt"), "beta there");
  EXPECT_FALSE(std::filesystem::exists(work.path() / "c.txt"));
  EXPECT_EQ(qiv::testing::read_file(work.path() / "a.txt"), "alpha here");

  EXPECT_EQ(origin_program_text_of(copy_bring(*host, held, {{"a.txt", "mine"}}, false, services, {})),
            R"(ok {"written":[],"deleted":[],"refused":[],"kept_mine":["a.txt"],"waiting":[]})");
  // Choosing "mine" does more than skip the file here: the place's a.txt ends with this side's
  // text, which is why the count below falls to 0.
  EXPECT_EQ(qiv::testing::read_file(there / "a.txt"), "alpha here");
  counted = copy_query_state(*host, held, {});
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ((*counted)["count"], 0);
  EXPECT_EQ((*counted)["both"], Json::array());
}

TEST_F(ServedCopyOrigin, APackOfSeveralPartsGoesRawButForItsLastPart) {
  const PlaceLink place = copy_place(*host, "lab");
  // Three full parts of file data; the archive's own headers and a.txt push the pack past them,
  // into a fourth part.
  std::string big(3 * kCopyPartBytes, '\0');
  // The i / 9 term makes the parts differ: 167 times 1 MiB is a multiple of 256, so without it
  // every part would hold the same bytes and a swapped one would go unseen.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 167 + i / 9) & 0xFF);
  work.write("big.bin", big);
  work.write("a.txt", "alpha");
  EXPECT_EQ(origin_program_text_of(copy_project_to_runtime(*host, place, project, false, {})),
            R"(ok {"sent":2,"kept_back":[],"refused":[]})");
  const Json state =
      copy_forward(*host, place, "copy_state", copy_call_params(host->runtime_id(), project), {}).value();
  const auto there = home.path() / "store" / "workspaces" / state["project"]["id"].get<std::string>();
  EXPECT_EQ(digest_of(there / "big.bin"), digest_of(work.path() / "big.bin"));
  EXPECT_EQ(qiv::testing::read_file(there / "a.txt"), "alpha");
  // The pack is a little over three parts: three went raw, the last as a call.
  EXPECT_EQ(raw_parts->load(), 3);
}

}  // namespace
}  // namespace qiv::ui
