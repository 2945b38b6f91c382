/*
 * Exercises the access store end to end through real files in a temporary folder, with a clock the
 * tests move by hand. Secrets, codes and links go in through one call and come back through
 * another, while the file itself is read between them to see what was saved, pruned or left alone.
 * Expiry and the window for missed codes are reached by adding to the clock, not by sleeping. The
 * last two tests are about the lock: they put threads, a forked child and the `flock` program
 * against one store.
 */
#include "qiv/ui/access/access_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// In milliseconds, as the store counts. Pairing assertions carry seconds, so their tests divide by
// 1000, and file texts written by hand use absolute times near this one: 1700000600000 is ten
// minutes later.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// The members depend on each other in declaration order: `file` is built from `dir`, and `access`
// from `file` and `now`. The clock is held by a shared pointer that the lambda copies, so copied
// handles read the same time, and it is atomic because several threads may ask for it at once. The
// `home` folder is not made here; the first change has to make it.
struct AccessFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path file = dir / "home" / "access.json";
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kStart);
  AccessFile access{file, [n = now] { return n->load(); }};

  // Shows the file as saved, so expired entries that nothing has pruned yet are still in it,
  // unlike in `live_entries`. A missing file gives the empty state; an unreadable one must not get
  // here, as the result is not checked.
  AccessState state() { return *access_file_read(file); }
  // Marks the file so that the next save, which writes only the members it
  // knows, shows.
  void mark_unsaved() {
    std::string text = testing::read_file(file);
    ASSERT_TRUE(text.starts_with("{"));
    // Goes in right behind the opening brace. The trailing comma needs a member after it, which
    // holds because the writer puts out `tokens` even when that list is empty.
    text.insert(1, "\n  \"unsaved\": true,");
    dir.write("home/access.json", text);
  }
};

std::string sha256sum_of(const std::string& text) {
  // The first argument after the script becomes `$0`, so the text reaches the shell as data and is
  // not parsed. `printf %s` adds no line break, which would change the digest. The 64 hex digits
  // come before the file name in the output.
  auto r = testing::run_program("/bin/sh", {"-c", "printf %s \"$0\" | sha256sum", text});
  return r.out.substr(0, 64);
}

TEST_F(AccessFixture, TokenSecretsAreStoredAsTheirSha256AndFoundByScope) {
  auto secret = access.create_token("  laptop ");
  ASSERT_TRUE(secret) << secret.error().message;
  // The four characters of `qiv_` and 64 hex digits.
  EXPECT_EQ(secret->size(), 68u);
  EXPECT_TRUE(secret->starts_with("qiv_"));
  const AccessState s = state();
  ASSERT_EQ(s.tokens.size(), 1u);
  EXPECT_EQ(s.tokens[0].name, "laptop");
  // Checked against a separate SHA-256 program, over the whole secret with its prefix and not just
  // the hex part.
  EXPECT_EQ(s.tokens[0].sha256, sha256sum_of(*secret));
  EXPECT_EQ(testing::read_file(file).find(*secret), std::string::npos);

  EXPECT_EQ(access.token_name(*secret), "laptop");
  EXPECT_TRUE(access.lookup_scoped(*secret, CredentialScope::owner));
  EXPECT_FALSE(access.lookup_scoped(*secret, CredentialScope::external_client));
  EXPECT_FALSE(access.lookup(""));
  EXPECT_FALSE(access.lookup(*secret + "x"));

  // Clashes with the name as stored, after the blanks around the first one were trimmed.
  auto again = access.create_token("laptop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a token named `laptop` exists; revoke it first");
}

TEST_F(AccessFixture, BlankNamesAreRefusedBeforeAnyFileIsTouched) {
  EXPECT_EQ(access.create_token("   ").error().message, "a token needs a name");
  EXPECT_EQ(access.create_link(" ", 1s, 1s).error().message, "a link needs a name");
  EXPECT_EQ(access.create_pairing_code("\t", 1s, 1s, std::nullopt, CredentialScope::owner).error().message,
            "a device needs a name");
  // A lock or a save would have had to make this folder first, so its absence shows that the names
  // were checked before either.
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

TEST_F(AccessFixture, FileAndLockFileArePrivateAndTheFolderHoldsNoTemporaryFile) {
  ::umask(0022);
  // Under this umask a file made with the usual 0666 would come out as 0644, so 0600 shows that
  // the store asks for the narrow mode itself.
  ASSERT_TRUE(access.create_token("a"));
  for (const char* name : {"access.json", "access.json.lock"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / "home" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "home")) names.push_back(e.path().filename());
  // A directory is listed in no fixed order.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"access.json", "access.json.lock"}));
}

TEST_F(AccessFixture, WrittenTextIsTheGoldenLayout) {
  AccessState s;
  // The quotes must be escaped and the join character written as it is. Fields left at their
  // defaults, here the expiry, scope and both marks, must not appear in the text.
  s.tokens.push_back({.name = "laptop \"x\" \u203a y", .created_ms = 5, .sha256 = std::string(64, 'a')});
  s.links.push_back({.name = "Phone", .sha256 = std::string(64, 'b'), .expires_ms = 7, .session_ms = 9,
                     .short_code = true});
  s.pair_misses.push_back(3);
  // Called without the store's lock, which is fine here because nobody else uses this file.
  ASSERT_TRUE(access_file_write(file, s));
  EXPECT_EQ(testing::read_file(file),
            "{\n"
            "  \"tokens\": [\n"
            "    {\n"
            "      \"name\": \"laptop \\\"x\\\" \u203a y\",\n"
            "      \"created_ms\": 5,\n"
            "      \"sha256\": \"" + std::string(64, 'a') + "\"\n"
            "    }\n"
            "  ],\n"
            "  \"links\": [\n"
            "    {\n"
            "      \"name\": \"Phone\",\n"
            "      \"sha256\": \"" + std::string(64, 'b') + "\",\n"
            "      \"expires_ms\": 7,\n"
            "      \"session_ms\": 9,\n"
            "      \"short\": true\n"
            "    }\n"
            "  ],\n"
            "  \"pair_misses\": [\n"
            "    3\n"
            "  ]\n"
            "}");
  EXPECT_EQ(*access_file_read(file), s);
  // `tokens` is written even when empty; the other lists are left out.
  EXPECT_EQ(access_file_text(AccessState{}), "{\n  \"tokens\": []\n}");
}

TEST(AccessFileRead, TableOfFiles) {
  TempDir dir;
  const std::string h(64, 'c');
  // An empty `error_part` is found in any message, so those rows ask only that the read fails.
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  // An empty file is an error, although a missing one is the empty state. An unknown member such
  // as `extra` is skipped, while a negative or fractional time, an unknown scope and a repeated
  // `tokens` are refused.
  const std::vector<Case> cases = {
      {"{}", true, ""},
      {"  {\"tokens\": []}\n", true, ""},
      {"", false, "line 1"},
      {"{} {}", false, "line 1"},
      {"{\"tokens\":[{\"name\":\"a\",\"created_ms\":1}]}", false, "missing field `sha256`"},
      {"{\"tokens\":[{\"name\":\"a\",\"sha256\":\"" + h + "\"}]}", false, "missing field `created_ms`"},
      {"{\"links\":[{\"name\":\"a\",\"sha256\":\"" + h + "\",\"expires_ms\":1}]}", false, "missing field `session_ms`"},
      {"{\"pairing_assertions\":[{\"sha256\":\"" + h + "\"}]}", false, "missing field `expires_ms`"},
      {"{\"tokens\":[{\"name\":\"a\",\"created_ms\":-1,\"sha256\":\"" + h + "\"}]}", false, ""},
      {"{\"tokens\":[{\"name\":\"a\",\"created_ms\":1.5,\"sha256\":\"" + h + "\"}]}", false, ""},
      {"{\"tokens\":[{\"name\":\"a\",\"created_ms\":1,\"scope\":\"admin\",\"sha256\":\"" + h + "\"}]}", false, ""},
      {"{\"tokens\":[],\"tokens\":[]}", false, "duplicate field `tokens`"},
      {"{\"tokens\":[{\"name\":\"a\",\"created_ms\":1,\"extra\":2,\"scope\":\"owner\",\"sha256\":\"" + h + "\"}]}",
       true, ""},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("access.json", c.text);
    auto read = access_file_read(path);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    // Both conditions are needed: `error()` may not be called on a result that holds a value.
    if (!c.ok && !read.has_value()) {
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << c.text << " -> " << read.error().message;
    }
  }
  EXPECT_TRUE(access_file_read(dir / "missing.json").value() == AccessState{});
  std::filesystem::create_directory(dir / "folder.json");
  // The path exists but cannot be read as a file, so this must be an error and not the empty state
  // that a missing file gives.
  auto folder = access_file_read(dir / "folder.json");
  ASSERT_FALSE(folder);
}

TEST(AccessFileRead, ClientEntriesInOwnerListsMoveToTheEndOfTheClientLists) {
  TempDir dir;
  const std::string h(64, 'd');
  auto token = [&](std::string name, bool client) {
    return "{\"name\":\"" + name + "\",\"created_ms\":1" + (client ? ",\"scope\":\"external_client\"" : "") +
           ",\"sha256\":\"" + h + "\"}";
  };
  // The owner list holds a, b, c, of which a and c are client entries, and the client list already
  // holds z. The moved entries go behind z in their old order, giving z, a, c, and only b stays.
  const auto path = dir.write("access.json", "{\"tokens\":[" + token("a", true) + "," + token("b", false) + "," +
                                                  token("c", true) + "],\"client_tokens\":[" + token("z", true) +
                                                  "],\"links\":[{\"name\":\"l\",\"sha256\":\"" + h +
                                                  "\",\"expires_ms\":1,\"session_ms\":1,\"short\":false,"
                                                  "\"scope\":\"external_client\"}]}");
  auto s = access_file_read(path);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->tokens.size(), 1u);
  EXPECT_EQ(s->tokens[0].name, "b");
  std::vector<std::string> client;
  for (const auto& t : s->client_tokens) client.push_back(t.name);
  EXPECT_EQ(client, (std::vector<std::string>{"z", "a", "c"}));
  EXPECT_TRUE(s->links.empty());
  ASSERT_EQ(s->client_links.size(), 1u);
}

TEST_F(AccessFixture, PairingCodeIsRedeemedOnceInEveryTypedForm) {
  // The letters only give the pattern of case, dash and blanks; the loop below puts the real
  // code's characters in their place.
  for (auto typed : {"ABCD-EFGH", "abcdefgh", "abcd efgh", " AbCd-eFgH "}) {
    auto code = access.create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::owner);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 9u);
    EXPECT_EQ((*code)[4], '-');
    // Type the code the way a person might, keeping its letters.
    std::string plain = code->substr(0, 4) + code->substr(5);
    std::string presented = typed;
    std::size_t k = 0;
    for (char& c : presented) {
      // Asks about the pattern's character, not the code's. Each pattern has eight letters, so `k`
      // runs through all eight characters of the code, whether these are letters or digits.
      if (std::isalpha(static_cast<unsigned char>(c))) {
        const char want = plain[k++];
        c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(want)) : want;
      }
    }
    // Digits of the code cannot be lower-cased; they stay as they are.
    auto issued = access.redeem_pairing_code_told(presented, "iPhone", false);
    ASSERT_TRUE(issued);
    ASSERT_TRUE(issued->issued) << presented;
    EXPECT_TRUE(issued->issued->token.starts_with("qivs_"));
    // Five characters of `qivs_` and 64 hex digits.
    EXPECT_EQ(issued->issued->token.size(), 69u);
    // The session starts when the code is redeemed: 3600 s is 3,600,000 ms on top of the clock.
    EXPECT_EQ(issued->issued->expires_ms, kStart + 3'600'000);
    EXPECT_EQ(access.lookup(issued->issued->token)->name, issued->issued->name);
    // The spent code matches nothing any more, so this counts as a miss. Four rounds make four
    // misses, one short of the limit.
    EXPECT_FALSE(access.redeem_pairing_code_told(presented, "iPhone", false).value().issued);
  }
  std::vector<std::string> names;
  for (const auto& t : state().tokens) names.push_back(t.name);
  // A clash between device names is settled by a number from 2 upwards, not by an error as for a
  // token a person creates.
  EXPECT_EQ(names, (std::vector<std::string>{"Phone \u203a iPhone", "Phone \u203a iPhone 2", "Phone \u203a iPhone 3",
                                             "Phone \u203a iPhone 4"}));
}

// A code or link made for a browser, or a code made for another computer,
// marks the token it is redeemed for, a key that a file of an earlier build
// lacks: such a file still loads, its tokens still admit, unmarked, and its
// codes still redeem.
TEST_F(AccessFixture, TheBrowserMarkIsKeptAndAFileWithoutItStillAdmits) {
  const std::string saved = "qiv_" + std::string(64, '1');
  const std::string session = "qivs_" + std::string(64, '2');
  // The code's digest is that of `ABCDEFGH`, upper-case and without the dash, so the presented
  // text must be brought to that form before it is hashed. Its expiry lies 600 s after the
  // fixture's clock.
  dir.write("home/access.json",
            R"({"tokens": [{"name": "desk", "created_ms": 1, "sha256": ")" + access_digest(saved) +
                R"("}, {"name": "laptop › Tab", "created_ms": 1, "expires_ms": 1800000000000, "sha256": ")" +
                access_digest(session) + R"("}], "links": [{"name": "laptop", "sha256": ")" +
                access_digest("ABCDEFGH") + R"(", "expires_ms": 1700000600000, "session_ms": 1000, "short": true}]})");
  for (const auto& secret : {saved, session}) {
    const auto found = access.lookup_scoped(secret, CredentialScope::owner);
    ASSERT_TRUE(found) << secret;
    EXPECT_FALSE(found->browser) << secret;
    EXPECT_FALSE(found->computer) << secret;
  }
  const auto earlier = access.redeem_pairing_code_told("ABCD-EFGH", "Tab", false).value().issued;
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(access.lookup(earlier->token)->browser);
  EXPECT_FALSE(access.lookup(earlier->token)->computer);

  // The file already has a saved token named `desk`. A pairing code may share that name, because
  // the token it yields gets a device label behind it.
  auto code = [&](CredentialScope scope, bool browser, bool computer = false) {
    return access.create_pairing_code("desk", 600s, 60s, std::nullopt, scope, browser, computer).value();
  };
  struct Case {
    std::string name;
    // Run inside the loop, so one code is made and redeemed before the next is made.
    std::function<std::string()> issue;  // the redeemed secret
    bool browser;
    bool computer;
  };
  const auto token_of = [&](std::string_view presented, std::string_view label, bool client) {
    return access.redeem_pairing_code_told(presented, label, client).value().issued->token;
  };
  // An owner code asked for both kinds is marked for the browser alone. A phone's code carries
  // neither mark, whatever was asked for.
  const std::vector<Case> cases = {
      {"a browser's code", [&] { return token_of(code(CredentialScope::owner, true), "Tab", false); }, true, false},
      {"a script's code", [&] { return token_of(code(CredentialScope::owner, false), "QIV", false); }, false, false},
      {"another computer's code",
       [&] { return token_of(code(CredentialScope::owner, false, true), "QIV", false); }, false, true},
      {"a code asked for a browser and a computer",
       [&] { return token_of(code(CredentialScope::owner, true, true), "Tab", false); }, true, false},
      {"a phone's code asked for a browser",
       [&] { return token_of(code(CredentialScope::external_client, true), "Pixel", true); }, false, false},
      {"a phone's code asked for a computer",
       [&] { return token_of(code(CredentialScope::external_client, false, true), "Pixel", true); }, false, false},
      {"a link", [&] { return token_of(access.create_link("tablet", 60s, 60s).value(), "", false); }, true, false},
  };
  for (const auto& c : cases) {
    const auto found = access.lookup(c.issue());
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->browser, c.browser) << c.name;
    EXPECT_EQ(found->computer, c.computer) << c.name;
  }
  // Saved again with the new tokens, the earlier entries stay as they were.
  EXPECT_TRUE(access.lookup_scoped(saved, CredentialScope::owner));
  EXPECT_TRUE(access.lookup_scoped(session, CredentialScope::owner));
  const std::string text = testing::read_file(file);
  // A false mark must be left out of the text, not written as false; that keeps unmarked entries
  // in the layout of a file that never had the key.
  EXPECT_EQ(text.find("\"browser\": false"), std::string::npos) << text;
  EXPECT_NE(text.find("\"browser\": true"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"computer\": false"), std::string::npos) << text;
  EXPECT_NE(text.find("\"computer\": true"), std::string::npos) << text;
}

TEST_F(AccessFixture, DeviceLabelsAndExpiryLimits) {
  // Makes and redeems a fresh code for the label. `until` is an absolute time that caps the
  // expiry, while the session is a length.
  auto name_for = [&](std::string label, std::optional<std::uint64_t> until, std::uint64_t* expiry = nullptr) {
    auto code = access.create_pairing_code("Tab", 600s, 1000s, until, CredentialScope::owner);
    auto issued = access.redeem_pairing_code_told(*code, label, false);
    if (expiry) *expiry = issued->issued->expires_ms;
    return issued->issued->name;
  };
  EXPECT_EQ(name_for("", std::nullopt), "Tab \u203a device");
  // The join character inside a label becomes a dash. Otherwise a device could pick a label that
  // reads as a further level of the name, and `revoke_name` goes by that character.
  EXPECT_EQ(name_for("a\u203ab", std::nullopt), "Tab \u203a a-b");
  // Labels are cut to 40 characters, not refused.
  EXPECT_EQ(name_for(std::string(41, 'x'), std::nullopt), "Tab \u203a " + std::string(40, 'x'));
  std::uint64_t expiry = 0;
  name_for("u", kStart + 5, &expiry);
  // The earlier limit wins: the session alone would have reached kStart + 1,000,000, but `until`
  // ends it at kStart + 5.
  EXPECT_EQ(expiry, kStart + 5);
}

// A code of the other kind is told apart and stays for its own kind; a code
// spent, expired or never made is only refused.
TEST_F(AccessFixture, ACodeOfTheOtherKindIsToldAndStaysUnspent) {
  const auto owner = access.create_pairing_code("A", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  const auto phone = access.create_pairing_code("B", 600s, 60s, std::nullopt, CredentialScope::external_client).value();
  const auto spent = access.create_pairing_code("C", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  ASSERT_TRUE(access.redeem_pairing_code_told(spent, "", false).value().issued);
  struct Case {
    std::string text;
    bool client;
    bool other_kind;
  };
  // The first two rows are no misses, as the code is found in the other list. The last three are,
  // which stays below the limit of five; two more would void the codes that are redeemed after the
  // loop.
  for (const auto& c : std::vector<Case>{{owner, true, true},
                                         {phone, false, true},
                                         {spent, false, false},
                                         {spent, true, false},
                                         {"ZZZZ-ZZZZ", false, false}}) {
    auto told = access.redeem_pairing_code_told(c.text, "", c.client);
    ASSERT_TRUE(told) << c.text;
    EXPECT_FALSE(told->issued) << c.text;
    EXPECT_EQ(told->other_kind, c.other_kind) << c.text << (c.client ? " as a phone" : " as a browser");
  }
  // Each still pairs its own kind once.
  EXPECT_TRUE(access.redeem_pairing_code_told(owner, "", false).value().issued);
  EXPECT_TRUE(access.redeem_pairing_code_told(phone, "", true).value().issued);
  *now += 600'000;
  const auto expired = access.create_pairing_code("D", 1s, 60s, std::nullopt, CredentialScope::external_client).value();
  *now += 1000;
  // The clock stands exactly at the code's expiry, which already counts as expired, so the code is
  // not reported as one of the other kind.
  EXPECT_FALSE(access.redeem_pairing_code_told(expired, "", false).value().other_kind);
}

TEST_F(AccessFixture, FiveCodeShapedMissesOfAnyoneVoidEveryCodeAndNoMissBeforeThemIsSaved) {
  auto owner_code = access.create_pairing_code("A", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  auto phone_code = access.create_pairing_code("B", 600s, 60s, std::nullopt, CredentialScope::external_client).value();
  auto link = access.create_link("L", 600s, 60s).value();
  mark_unsaved();
  auto saved = [&] { return testing::read_file(file).find("unsaved") == std::string::npos; };
  // Not misses: texts that are not code-shaped, and a phone's code where a
  // browser redeems, which stays in place.
  for (auto text : {"ABCD-EFGI", "ABCD-EFG", "0BCDEFGH", "qivl_nothing"}) {
    EXPECT_FALSE(access.redeem_pairing_code_told(text, "", false).value().issued) << text;
  }
  // Eight tries are more than the limit, so the codes would be gone by the check below if these
  // counted.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(access.redeem_pairing_code_told(phone_code, "", false).value().issued);
  // Four misses, each as another device would send them: nothing is saved.
  for (auto text : {"ZZZZ-ZZZZ", "zzzz zzzy", "ZZZZZZZX", "ZZZZ-ZZZW"}) {
    EXPECT_FALSE(access.redeem_pairing_code_told(text, "", false).value().issued) << text;
  }
  EXPECT_FALSE(saved());
  // The owner's code and the long link share this list.
  EXPECT_EQ(state().links.size(), 2u);
  EXPECT_EQ(state().client_links.size(), 1u);
  // The fifth voids the codes of both lists; the long link stays and works.
  *now += 1000;
  // Sent as a phone, where the earlier four came as a browser: misses are counted together,
  // whichever kind sends them.
  EXPECT_FALSE(access.redeem_pairing_code_told("ZZZZ-ZZZV", "", true).value().issued);
  EXPECT_TRUE(saved());
  EXPECT_EQ(state().client_links.size(), 0u);
  ASSERT_EQ(state().links.size(), 1u);
  // The save that voids the codes also stores the times of the misses, oldest first. Four are from
  // before the clock moved and one from after.
  EXPECT_EQ(state().pair_misses, (std::vector<std::uint64_t>{kStart, kStart, kStart, kStart, kStart + 1000}));
  EXPECT_FALSE(access.redeem_pairing_code_told(owner_code, "", false).value().issued);
  EXPECT_FALSE(access.redeem_pairing_code_told(phone_code, "", true).value().issued);
  EXPECT_TRUE(access.redeem_pairing_code_told(link, "", false).value().issued);
  // With nothing left to void, further misses save nothing; one within the
  // window voids a code made since.
  mark_unsaved();
  EXPECT_FALSE(access.redeem_pairing_code_told("ZZZZ-ZZZU", "", false).value().issued);
  EXPECT_FALSE(saved());
  auto later = access.create_pairing_code("C", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  // One miss is enough here, since the earlier ones still fill the window.
  EXPECT_FALSE(access.redeem_pairing_code_told("ZZZZ-ZZZT", "", false).value().issued);
  EXPECT_FALSE(access.redeem_pairing_code_told(later, "", false).value().issued);
  // Ten minutes on, the misses have aged out: one miss voids nothing.
  *now += 600'000;
  // The latest misses are now exactly 600,000 ms old, which is already outside the window.
  auto fresh = access.create_pairing_code("D", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  EXPECT_FALSE(access.redeem_pairing_code_told("ZZZZ-ZZZS", "", false).value().issued);
  EXPECT_TRUE(access.redeem_pairing_code_told(fresh, "", false).value().issued);
}

// A program started again goes on from the misses the file holds, and every
// copy of a handle counts the same misses.
TEST_F(AccessFixture, MissesAreSharedByCopiesAndGoOnFromTheFile) {
  AccessState s;
  s.pair_misses = {kStart, kStart, kStart, kStart, kStart};
  ASSERT_TRUE(access_file_write(file, s));
  const AccessFile restarted(file, [n = now] { return n->load(); });
  auto code = restarted.create_pairing_code("A", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  // This handle has counted nothing itself. The five times it reads from the file bring its first
  // miss to the limit, so the code is voided at once.
  EXPECT_FALSE(restarted.redeem_pairing_code_told("ZZZZ-ZZZZ", "", false).value().issued);
  EXPECT_FALSE(restarted.redeem_pairing_code_told(code, "", false).value().issued);

  *now += 600'000;
  code = access.create_pairing_code("B", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  const AccessFile copy = access;
  // Three misses here and two through the copy make five. Neither handle reaches the limit alone,
  // and misses below it are not saved, so the sum can only come from shared memory.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(access.redeem_pairing_code_told("ZZZZ-ZZZZ", "", false).value().issued);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(copy.redeem_pairing_code_told("ZZZZ-ZZZZ", "", false).value().issued);
  EXPECT_FALSE(access.redeem_pairing_code_told(code, "", false).value().issued);
}

// Earlier builds kept misses per peer; such a file reads, and the next save
// drops them.
TEST_F(AccessFixture, PeerMissesOfEarlierBuildsAreDroppedOnTheNextSave) {
  dir.write("home/access.json", R"({"tokens": [], "peer_misses": [{"peer": "p", "at_ms": 1}]})");
  ASSERT_TRUE(access_file_read(file));
  ASSERT_TRUE(access.create_token("t"));
  EXPECT_EQ(testing::read_file(file).find("peer_misses"), std::string::npos);
}

TEST_F(AccessFixture, MissesOfEarlierBuildsAreReadAndAgeOut) {
  AccessState s;
  s.pair_misses = {kStart, kStart, kStart, kStart, kStart};
  ASSERT_TRUE(access_file_write(file, s));
  auto code = access.create_pairing_code("A", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  EXPECT_EQ(state().pair_misses.size(), 5u);
  // Stored misses void nothing by themselves, even when there are five: it takes a new miss. A
  // right code is still redeemed.
  EXPECT_TRUE(access.redeem_pairing_code_told(code, "", false).value().issued);
  *now += 600'000;
  ASSERT_TRUE(access.create_token("t"));
  // Any change prunes the old times, not just one that has to do with pairing.
  EXPECT_TRUE(state().pair_misses.empty());
}

TEST_F(AccessFixture, ExpiredEntriesAreNotFoundAndArePrunedByTheNextChange) {
  auto code = access.create_pairing_code("P", 600s, 10s, std::nullopt, CredentialScope::owner).value();
  auto issued = access.redeem_pairing_code_told(code, "x", false).value().issued.value();
  auto token = access.create_token("kept").value();
  *now += 10'000;
  // The session was 10 s and exactly 10,000 ms have passed, so a token is dead at its expiry time,
  // not one tick later. Looking writes nothing, which is why both tokens are still in the file.
  EXPECT_FALSE(access.lookup(issued.token));
  EXPECT_EQ(state().tokens.size(), 2u);
  EXPECT_EQ(access.live_entries()->size(), 1u);
  // Nothing matches, so the answer is false, but the change still prunes and saves.
  ASSERT_TRUE(access.revoke_secret("unknown").has_value());
  EXPECT_EQ(state().tokens.size(), 1u);
  EXPECT_FALSE(access.revoke_secret("").value());
  EXPECT_TRUE(access.revoke_secret(token).value());
  EXPECT_FALSE(access.lookup(token));
}

TEST_F(AccessFixture, RevokingANameTakesItsDevicesButNotSimilarNames) {
  auto code = [&](const char* name) {
    return access.create_pairing_code(name, 600s, 60s, std::nullopt, CredentialScope::owner).value();
  };
  ASSERT_TRUE(access.redeem_pairing_code_told(code("Phone"), "iPhone", false).value().issued);
  ASSERT_TRUE(access.redeem_pairing_code_told(code("Phone"), "iPhone", false).value().issued);
  ASSERT_TRUE(access.redeem_pairing_code_told(code("Phone 2"), "x", false).value().issued);
  ASSERT_TRUE(access.create_token("Phones"));
  // Left unredeemed, so that revoking the name has a pending code to remove as well.
  code("Phone");
  EXPECT_TRUE(access.revoke_name("Phone").value());
  std::vector<std::string> names;
  for (const auto& t : state().tokens) names.push_back(t.name);
  // `Phone 2 › x` and `Phones` both begin with the revoked name, but the match needs the whole
  // name or the name followed by the join.
  EXPECT_EQ(names, (std::vector<std::string>{"Phone 2 \u203a x", "Phones"}));
  EXPECT_TRUE(state().links.empty());
  EXPECT_FALSE(access.revoke_name("Phone").value());
}

TEST_F(AccessFixture, LinkNamesClashOnlyWithSavedTokens) {
  ASSERT_TRUE(access.create_token("desk"));
  EXPECT_EQ(access.create_link("desk", 60s, 60s).error().message,
            "a saved token is named `desk`; links need another name");
  auto code = access.create_pairing_code("dev", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  auto issued = access.redeem_pairing_code_told(code, "", false).value().issued.value();
  // The issued name belongs to a device token, which has an expiry, so it does not stand in the
  // way of a link.
  auto link = access.create_link(issued.name, 60s, 3600s);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->starts_with("qivl_"));
  auto by_link = access.redeem_pairing_code_told(*link, "ignored", false).value().issued.value();
  EXPECT_EQ(by_link.name, issued.name);  // a long link's name as it is, no clash check
}

TEST_F(AccessFixture, AssertionsPairOnceAndReplaceTheInstallation) {
  const std::uint64_t live_secs = kStart / 1000 + 100;
  // The id may have up to 200 characters: 201 are refused here, and exactly 200 are accepted
  // below.
  EXPECT_EQ(access.redeem_pairing_assertion("o", "l", "i", 60s, std::string(201, 'a'), live_secs).error().message,
            "a pairing assertion needs a bounded id");
  // Given in seconds. An expiry equal to the current second is no longer live.
  EXPECT_EQ(access.redeem_pairing_assertion("o", "l", "i", 60s, "id", kStart / 1000).error().message,
            "a pairing assertion must still be live");
  EXPECT_EQ(access.redeem_pairing_assertion(" ", "l", "i", 60s, "id", live_secs).error().message,
            "an external client needs an owner name");
  EXPECT_EQ(access.redeem_pairing_assertion("o", "l", "", 60s, "id", live_secs).error().message,
            "an external client needs a bounded installation id");
  auto first = access.redeem_pairing_assertion("Ann", "Pixel", "inst", 60s, std::string(200, 'a'), live_secs);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->scope, CredentialScope::external_client);
  // A used assertion is not an error: the call succeeds and holds no token.
  EXPECT_FALSE(access.redeem_pairing_assertion("Ann", "Pixel", "inst", 60s, std::string(200, 'a'), live_secs).value());
  auto second = access.redeem_pairing_assertion("Ann", "Pixel", "inst", 60s, "other", live_secs).value().value();
  // The installation's earlier token is removed before the name is chosen, so there is no clash
  // and no number behind the name.
  EXPECT_EQ(second.name, "Ann \u203a Pixel");
  EXPECT_EQ(state().client_tokens.size(), 1u);
  EXPECT_FALSE(access.lookup_scoped(second.token, CredentialScope::owner));
  EXPECT_TRUE(access.lookup_scoped(second.token, CredentialScope::external_client));
}

TEST_F(AccessFixture, EightThreadsAndAnotherProcessRedeemOneCodeAndOneWins) {
  auto code = access.create_pairing_code("race", 600s, 60s, std::nullopt, CredentialScope::owner).value();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forked before any thread is started, so the child is a copy of a process with no thread of
  // this test in it. It builds its own handle and can meet the others only through the lock file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 0;
    ::close(ready[1]);
    // Waits until the parent has released its threads. The exit status carries the outcome: 0 for
    // a token, 1 for none, 2 for an error and 3 when no byte came. `_exit` skips the destructors
    // and exit handlers that belong to the parent.
    if (::read(ready[0], &go, 1) != 1) ::_exit(3);
    AccessFile other(file, [n = now] { return n->load(); });
    auto issued = other.redeem_pairing_code_told(code, "child", false);
    ::_exit(!issued ? 2 : (issued->issued ? 0 : 1));
  }
  ::close(ready[0]);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  std::promise<void> start;
  // Each thread copies the shared future, so setting the promise once lets all eight go together.
  auto go = start.get_future().share();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, go] {
      go.wait();
      auto issued = access.redeem_pairing_code_told(code, "t", false);
      if (issued && issued->issued) ++wins;
    });
  }
  start.set_value();
  ASSERT_EQ(::write(ready[1], "g", 1), 1);
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2);
  // Nine tries, one token: the code is looked up and removed under the same lock, so whoever comes
  // next no longer finds it.
  EXPECT_EQ(wins.load() + (WEXITSTATUS(status) == 0 ? 1 : 0), 1);
  EXPECT_EQ(state().tokens.size(), 1u);
  ::close(ready[1]);
}

TEST_F(AccessFixture, AChangeWaitsWhileFlockHoldsTheLockFile) {
  // Makes the folder and the lock file that `flock` opens below.
  ASSERT_TRUE(access.create_token("first"));
  // flock(1) takes the lock, then marks a file, and holds the lock until its
  // input closes; the test goes on once the mark is there.
  const auto ready = dir / "flock-holds";
  // The shell's `read` waits on the pipe from `popen`, so `pclose` ends it by closing the pipe and
  // the lock is let go. `exec` puts `flock` in place of the outer shell, which makes it the
  // process that `pclose` waits for.
  FILE* holder = ::popen(("exec flock " + (dir / "home" / "access.json.lock").string() + " sh -c ': > " +
                          ready.string() + "; read x'")
                             .c_str(),
                         "w");
  ASSERT_NE(holder, nullptr);
  // With no waiting time a held lock is reported at once, where `access` would wait for up to a
  // day.
  AccessFile impatient(file, {}, 0ms);
  // flock(1) sends nothing when it holds the lock: look for its mark until it
  // is there, within a limit far past what a loaded machine needs.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  auto busy = impatient.create_token("probe");
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("access.json.lock"), std::string::npos);
  auto waiting = std::async(std::launch::async, [&] { return access.create_token("second"); });
  // The change is still blocked after 100 ms. It must finish once the holder is closed, and not
  // fail.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ::pclose(holder);
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(access.live_entries()->size(), 2u);
}

}  // namespace
}  // namespace qiv::ui
