// The built qiv-desktop started on a home folder whose store no longer
// reads: it does not start, and its one failure line names the file and the
// ways back.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

namespace fs = std::filesystem;

TEST(DamagedFilesProgram, ADamagedStoreIsNamedInTheStartFailureLineWithTheWayBack) {
  qiv::testing::TempDir dir;
  const fs::path home = dir / "home";
  {
    auto store = store::store_open(home);
    ASSERT_TRUE(store) << store.error().full_text();
    ASSERT_TRUE(store::store_record_put(**store, "note", "n1", "p", Json{{"text", "kept"}}));
  }
  const fs::path db = fs::canonical(home) / "meta.db";
  {
    // Page 1 past the file header: the schema's page.
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    const std::string garbage(400, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  fs::create_directories(dir / "user");
  qiv::testing::RunOptions o;
  o.env = {{"HOME", (dir / "user").string()}, {"QIV_DEVIRIR_HOME", std::nullopt}, {"QIV_LOG", std::nullopt},
           {"QIV_PROVIDER", "mock"},          {"QIV_MODEL", std::nullopt},
           {"QIV_MOCK_SCRIPT", dir.write("mock-script.json", R"([{"content":"hello"}])").string()}};
  o.cwd = dir.path();
  auto r = qiv::testing::run_program(qiv::testing::built_program("app/qiv-desktop"),
                                     {"--serve", "nohost", "--store", home.string()}, o);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "qiv-desktop: opening " + home.string() + ": store: io: " + db.string() +
                       " is damaged (sqlite: database disk image is malformed). To start over with an empty store, "
                       "move it and any meta.db-wal and meta.db-shm beside it out of " +
                       db.parent_path().string() + "; to keep what it held, put back a copy made before it was "
                       "damaged\n");
}

}  // namespace
}  // namespace qiv::app
