#include "qiv/core/scrub.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Service tokens built from parts so the test file holds no whole token.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }
const std::string kAnthropic = std::string("sk-") + "ant-";
const std::string kOpenAi = "sk-";
const std::string kGithub = std::string("gh") + "p_";
const std::string kGithubFine = std::string("github_") + "pat_";
const std::string kAws = std::string("AK") + "IA";

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Pass 1: passwords in URLs.
      {"url password", "clone https://me:hunter2@example.com/repo.git now",
       "clone https://me:[redacted]@example.com/repo.git now"},
      {"url empty password", "ftp://me:@host/x", "ftp://me:[redacted]@host/x"},
      {"url last at sign ends user info", "https://a:b@c@host/p", "https://a:[redacted]@host/p"},
      {"url port then path with at sign", "https://host:8080/users/@me", "https://host:8080/users/@me"},
      {"url port then query with at sign", "http://host:80?to=a@b", "http://host:80?to=a@b"},
      {"url port then fragment with at sign", "http://host:80#x@y", "http://host:80#x@y"},
      {"url digits not followed by path mark", "redis://user:1234@db:6379/0", "redis://user:[redacted]@db:6379/0"},
      {"url user without colon", "ssh://git@github.example/x", "ssh://git@github.example/x"},
      {"url candidate ends at quote", "'https://u:p@h' and \"x@y\"", "'https://u:[redacted]@h' and \"x@y\""},
      {"url candidate ends at unicode space", "https://u:p\xE2\x80\x83x@h", "https://u:p\xE2\x80\x83x@h"},
      {"url already redacted", "https://u:[redacted]@h", "https://u:[redacted]@h"},
      {"two urls", "a://x:1@h b://y:2@i", "a://x:[redacted]@h b://y:[redacted]@i"},

      // Pass 2: assignments to secret-looking names.
      {"env token", "GITHUB_TOKEN=abc123 next", "GITHUB_TOKEN=[redacted] next"},
      {"marker followed by letter", "NAME_TOKENS=abc KEYBOARD=qwerty", "NAME_TOKENS=abc KEYBOARD=qwerty"},
      {"marker anywhere at the end", "MONKEY=banana", "MONKEY=[redacted]"},
      {"marker followed by underscore", "API_KEY_ID=abc", "API_KEY_ID=[redacted]"},
      {"marker followed by hyphen", "x-secret-name=abc", "x-secret-name=[redacted]"},
      {"lower case name", "db.password=pw1", "db.password=[redacted]"},
      {"blank before equals", "NAME_TOKEN = value", "NAME_TOKEN = value"},
      {"blank after equals", "NAME_TOKEN= value", "NAME_TOKEN= value"},
      {"bare name and colon", "password: hunter2", "password: hunter2"},
      {"quoted name and colon", "{\"password\": \"hunter2\"}", "{\"password\": [redacted]}"},
      {"single-quoted name and colon", "{'api_key':\t'abc'}", "{'api_key':\t[redacted]}"},
      {"quoted name and equals", "'SECRET'=xyz", "'SECRET'=[redacted]"},
      {"quoted value runs to its quote", "TOKEN=\"a b c\" rest", "TOKEN=[redacted] rest"},
      {"unterminated quoted value", "TOKEN='a b c", "TOKEN=[redacted]"},
      {"value ends at unicode space", "TOKEN=abc\xC2\xA0tail", "TOKEN=[redacted]\xC2\xA0tail"},
      {"value starting with slashes", "KEY=//path", "KEY=//path"},
      {"empty value", "KEY=", "KEY="},
      {"value starting with a line break", "KEY=\nx", "KEY=\nx"},
      {"value already redacted", "KEY=[redacted]tail", "KEY=[redacted]tail"},
      {"value shorter than the mark", "KEY=[redact", "KEY=[redacted]"},

      // Pass 3: service tokens.
      {"anthropic key", "key " + kAnthropic + "api03-" + repeat('a', 10) + " end", "key [redacted] end"},
      {"anthropic prefix too short, not openai either", kAnthropic + "abc", kAnthropic + "abc"},
      {"openai key", "use " + kOpenAi + repeat('A', 20) + ".", "use [redacted]."},
      {"openai key too short", kOpenAi + repeat('A', 19), kOpenAi + repeat('A', 19)},
      {"github classic", "(" + kGithub + repeat('b', 36) + ")", "([redacted])"},
      {"github classic with underscore stops the run", kGithub + repeat('b', 19) + "_x",
       kGithub + repeat('b', 19) + "_x"},
      {"github fine-grained", kGithubFine + repeat('c', 22) + "_" + repeat('d', 59), "[redacted]"},
      {"aws exactly sixteen", "id=" + kAws + repeat('Z', 16), "id=[redacted]"},
      {"aws longer keeps the rest", kAws + repeat('Z', 16) + "XY9", "[redacted]XY9"},
      {"aws lower case not allowed", kAws + repeat('z', 16), kAws + repeat('z', 16)},
      {"token glued to a letter", "x" + kGithub + repeat('b', 20), "x" + kGithub + repeat('b', 20)},
      {"token glued to a digit", "1" + kOpenAi + repeat('A', 20), "1" + kOpenAi + repeat('A', 20)},
      {"token after hyphen", "-" + kGithub + repeat('b', 20), "-[redacted]"},
      {"token after underscore", "_" + kGithub + repeat('b', 20), "_[redacted]"},

      // Nothing to scrub.
      {"plain text", "nothing to see: a=b, c:d", "nothing to see: a=b, c:d"},
      {"non-ascii text", "Grüße, 世界 — ok", "Grüße, 世界 — ok"},
      {"empty", "", ""},
  };
  return all;
}

TEST(ScrubSecrets, ReplacesEachShapeAndNothingElse) {
  for (const auto& c : cases()) EXPECT_EQ(scrub_secrets(c.input), c.expected) << c.name;
}

TEST(ScrubSecrets, ScrubbingTwiceChangesNothing) {
  for (const auto& c : cases()) {
    const std::string once = scrub_secrets(c.input);
    EXPECT_EQ(scrub_secrets(once), once) << c.name;
  }
}

TEST(ScrubJson, StringsAtAnyDepthAreScrubbedKeysAndScalarsKept) {
  Json value = {{"TOKEN=x", "TOKEN=y"},
                {"list", {"https://u:p@h", 5, true, nullptr, {{"deep", "KEY=z"}}}},
                {"n", 1.5}};
  scrub_json_strings(value);
  EXPECT_EQ(print_json(value),
            R"({"TOKEN=x":"TOKEN=[redacted]","list":["https://u:[redacted]@h",5,true,null,{"deep":"KEY=[redacted]"}],"n":1.5})");
}

TEST(ScrubJson, TurnTextsOnlyInputAnswerAndError) {
  const Json turn = {{"index", 3},
                     {"input", "my KEY=abc"},
                     {"answer", "use https://u:p@h"},
                     {"error", "anthropic returned 401: TOKEN=abc"},
                     {"steps", {"TOKEN=kept"}}};
  const Json scrubbed = scrub_turn_texts(turn);
  EXPECT_EQ(print_json(scrubbed),
            R"({"index":3,"input":"my KEY=[redacted]","answer":"use https://u:[redacted]@h","error":"anthropic returned 401: TOKEN=[redacted]","steps":["TOKEN=kept"]})");
  EXPECT_EQ(turn.at("input"), "my KEY=abc");  // the caller's value is untouched

  const Json not_strings = {{"input", 5}, {"answer", nullptr}, {"error", 7}};
  EXPECT_EQ(scrub_turn_texts(not_strings), not_strings);
  EXPECT_EQ(scrub_turn_texts(Json("KEY=abc")), Json("KEY=abc"));
}

// The copy is made only where a text changes, whichever of the three it is,
// and then holds every one of them scrubbed.
TEST(ScrubJson, TurnTextsAreCopiedOnlyWhenOneOfThemChanges) {
  const Json clean = {{"index", 1}, {"input", "hello"}, {"answer", "hi there"}, {"error", nullptr}};
  EXPECT_FALSE(scrub_turn_texts_changed(clean).has_value());
  EXPECT_FALSE(scrub_turn_texts_changed(Json("KEY=abc")).has_value());
  for (const char* key : {"input", "answer", "error"}) {
    Json turn = clean;
    turn[key] = "use KEY=abc";
    const auto changed = scrub_turn_texts_changed(turn);
    ASSERT_TRUE(changed.has_value()) << key;
    Json want = turn;
    want[key] = "use KEY=[redacted]";
    EXPECT_EQ(print_json(*changed), print_json(want)) << key;
    EXPECT_EQ(print_json(scrub_turn_texts(turn)), print_json(want)) << key;
  }
  Json both = clean;
  both["input"] = "TOKEN=one";
  both["error"] = "TOKEN=two";
  EXPECT_EQ(print_json(*scrub_turn_texts_changed(both)),
            R"({"index":1,"input":"TOKEN=[redacted]","answer":"hi there","error":"TOKEN=[redacted]"})");
}

// The held values are the process's own, shared by every test in it: each
// test holds values no other test uses.
TEST(HeldSecrets, AHeldValueIsReplacedInAnyTextWhateverItsShape) {
  const std::string key = "q7Rz-held-" + repeat('x', 12) + "-Kw";  // no known shape
  hold_secret("  " + key + "\n");                                  // read with white space around it
  hold_secret(key);                                                  // twice is once
  const std::vector<Case> cases = {
      {"alone", key, "[redacted]"},
      {"in a quoted body", R"({"message":"invalid x-api-key: )" + key + R"("})",
       R"({"message":"invalid x-api-key: [redacted]"})"},
      {"twice, glued to letters", "ab" + key + key + "cd", "ab[redacted][redacted]cd"},
      {"in a header line", "authorization: Bearer " + key, "authorization: Bearer [redacted]"},
      {"a prefix of it is not it", key.substr(0, key.size() - 1), key.substr(0, key.size() - 1)},
      {"nothing held in it", "plain words stay", "plain words stay"},
  };
  for (const auto& c : cases) {
    const std::string once = scrub_secrets(c.input);
    EXPECT_EQ(once, c.expected) << c.name;
    EXPECT_EQ(scrub_secrets(once), once) << c.name;
  }
  // Beside the shapes, in one text.
  EXPECT_EQ(scrub_secrets("KEY=v " + key + " https://u:p@h"), "KEY=[redacted] [redacted] https://u:[redacted]@h");
}

TEST(HeldSecrets, AKeyOfAKnownShapeGoesWholeAndTheLongerOfTwoFirst) {
  // Held, the key goes whole even where the shape pass would stop inside it.
  const std::string shaped = kAnthropic + "api03-" + repeat('A', 20) + "." + repeat('b', 20);
  hold_secret(shaped);
  EXPECT_EQ(scrub_secrets("key " + shaped + " refused"), "key [redacted] refused");

  const std::string inner = "inner-held-value-" + repeat('z', 8);
  const std::string outer = "outer-" + inner + "-tail";
  hold_secret(inner);
  hold_secret(outer);
  EXPECT_EQ(scrub_secrets(outer + " / " + inner), "[redacted] / [redacted]");
}

TEST(HeldSecrets, ValuesTooShortToBeKeysAreNotHeld) {
  EXPECT_EQ(kMinHeldSecretBytes, 8u) << "a short key of a person's own server is held";
  const std::string at_minimum(kMinHeldSecretBytes, 'm');
  const std::string one_short(kMinHeldSecretBytes - 1, 'n');
  const std::string fourteen = "k14-" + std::string(10, 'q');  // shorter than any provider's key
  for (const std::string& value : {std::string("ollama"), std::string("   "), one_short, "  " + one_short + "  "}) {
    hold_secret(value);
  }
  hold_secret(at_minimum);
  hold_secret(fourteen);
  EXPECT_EQ(scrub_secrets("ollama here: " + one_short), "ollama here: " + one_short);
  EXPECT_EQ(scrub_secrets("[" + at_minimum + "]"), "[[redacted]]");
  EXPECT_EQ(scrub_secrets("key " + fourteen + " refused"), "key [redacted] refused");
}

TEST(SecretVariables, NamesOfKeysTokensSecretsAndPasswordsAndHeldValues) {
  const std::string held = "held-var-" + std::string(8, 'h');
  hold_secret(held);
  struct Entry {
    std::string entry;
    bool secret;
  };
  const std::vector<Entry> entries = {
      {"OPENAI_API_KEY=sk-x", true},        {"ANTHROPIC_API_KEY", true},
      {"OPENCODE_GO_API_KEY=x", true},      {"GITHUB_TOKEN=ghp_x", true},
      {"AWS_SECRET_ACCESS_KEY=x", true},    {"AWS_SESSION_TOKEN=x", true},
      {"DB_PASSWORD=x", true},              {"client-secret=x", true},
      {"npm_config_token=x", true},         {"QIV_SECRETS_KEY=x", true},
      {"QIV_TOKEN=x", true},                {"QIV_GOOGLE_CLIENT_SECRET=x", true},
      {"ODD_NAME=pre" + held, true},        {"PATH=/usr/bin", false},
      {"HOME=/home/me", false},             {"KEYBOARD=us", false},
      {"TOKENS=3", false},                  {"TOKENIZERS_PARALLELISM=false", false},
      {"QIV_MODEL=gpt", false},             {"SSH_AUTH_SOCK=/run/agent", false},
      {"LANG=en_US.UTF-8", false},          {"PLAIN", false},
      // A password under another name, a credential, a cookie, an
      // authorisation, a private key; an address with a password in it.
      {"MY_PASSWD=x", true},                {"DB_PASS=x", true},
      {"PASS=x", true},                     {"MYSQL_PWD=x", true},
      {"GPG_PASSPHRASE=x", true},           {"SESSION_COOKIE=x", true},
      {"COOKIES=x", true},                  {"GOOGLE_APPLICATION_CREDENTIALS=/k.json", true},
      {"DB_CREDENTIAL_FILE=x", true},       {"HTTP_AUTHORIZATION=Bearer x", true},
      {"SSH_PRIVATE_KEY=x", true},          {"DATABASE_URL=postgres://u:pw@host/db", true},
      {"HTTPS_PROXY=http://me:pw@proxy:3128", true},
      // Their words inside other words, and addresses without a password.
      {"PWD=/home/me", false},              {"OLDPWD=/tmp", false},
      {"GIT_ASKPASS=/usr/lib/askpass", false}, {"PASSPORT_NO=x", false},
      {"COMPASS_HOME=x", false},            {"BYPASS=1", false},
      {"XAUTHORITY=/run/x", false},         {"COOKIECUTTER_CONFIG=x", false},
      {"DATABASE_URL=postgres://u@host/db", false}, {"SITE=https://host:8080/@x", false},
  };
  for (const auto& e : entries) EXPECT_EQ(is_secret_variable(e.entry), e.secret) << e.entry;

  // The program's own, kept even from a child that asks for them.
  for (const char* own : {"QIV_SECRETS_KEY=x", "QIV_TOKEN", "QIV_GOOGLE_CLIENT_SECRET=x"}) {
    EXPECT_TRUE(is_own_secret_variable(own)) << own;
  }
  for (const char* other : {"OPENAI_API_KEY=x", "QIV_MODEL=x", "MY_QIV_TOKEN=x"}) {
    EXPECT_FALSE(is_own_secret_variable(other)) << other;
  }
}

// Streamed text: a model's reply comes in pieces of a few bytes, so a key
// is always cut across them.
TEST(StreamScrubber, AKeyCutAcrossPiecesNeverGoesOutAndTheWholeReadsAsScrubbed) {
  const std::string held = "stream-held-" + repeat('s', 6);
  hold_secret(held);
  const std::string shaped = kOpenAi + "proj-" + repeat('P', 24);
  const std::vector<std::string> texts = {
      "the key is " + held + " and then more words\n",
      "export OPENAI_API_KEY=" + shaped + "\nnext line " + shaped,
      R"({"password": "hunter2-long"} and )" + held,
      "see https://me:" + held + "@example.com/x done",
      "plain words only, nothing to hide\n\nsecond paragraph",
  };
  for (const std::string& text : texts) {
    const std::string whole = scrub_secrets(text);
    for (std::size_t size = 1; size <= 7; ++size) {
      StreamScrubber scrubber;
      std::string shown;
      for (std::size_t at = 0; at < text.size(); at += size) shown += scrubber.feed(std::string_view(text).substr(at, size));
      shown += scrubber.finish();
      EXPECT_EQ(shown, whole) << text << " in pieces of " << size;
      EXPECT_EQ(shown.find(held), std::string::npos);
      EXPECT_EQ(shown.find(shaped), std::string::npos);
    }
  }
}

TEST(StreamScrubber, WordsGoOutAsTheyCompleteAndARunWithoutBreaksIsNotHeldWhole) {
  StreamScrubber scrubber;
  EXPECT_EQ(scrubber.feed("Hello wor"), "Hello ");
  EXPECT_EQ(scrubber.feed("ld, and"), "world, ");
  EXPECT_EQ(scrubber.feed("\nnext"), "and\n");
  EXPECT_EQ(scrubber.finish(), "next");
  EXPECT_EQ(scrubber.finish(), "");

  // A long run without white space goes out but for its end; é is two
  // bytes, and no cut falls inside one.
  StreamScrubber run;
  std::string out;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "é";
  for (std::size_t at = 0; at < text.size(); at += 100) out += run.feed(std::string_view(text).substr(at, 100));
  EXPECT_GE(out.size(), text.size() - kScrubHeldRunBytes);
  EXPECT_EQ(out.size() % 2, 0U);
  out += run.finish();
  EXPECT_EQ(out, text);
}

// A value held while the line it stands in is still held back goes out
// replaced: the bytes found plain as they came are read again by the new
// list, whether the line ends there or a long run follows it.
TEST(StreamScrubber, AValueHeldWhileItsLineIsHeldBackIsReplacedWhenItGoesOut) {
  // Values and a run of bytes that no shape reads and no other held value
  // holds, so that before the value was held its line was all plain bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"}{~^`}{~^`}{", ""},
      {"`^~{}`^~{}`^", repeat('|', 8192)},
  };
  for (const auto& [value, after] : cases) {
    const std::string first = value + repeat('|', 100);
    StreamScrubber scrubber;
    std::string shown = scrubber.feed(first);
    EXPECT_EQ(shown, "");
    hold_secret(value);
    if (!after.empty()) shown += scrubber.feed(after);
    shown += scrubber.finish();
    EXPECT_EQ(shown, scrub_secrets(first + after)) << value;
    EXPECT_EQ(shown.find(value), std::string::npos) << value;
  }
}

// A text whose start was cut away is read from past its first line break,
// else past its first blank, and from its start only when a run too long to
// hold comes first.
TEST(StreamScrubber, AReadOfACutTextResumesAtTheFirstLineOrBlank) {
  const std::string long_line(kScrubLineBytes, 'a');
  const std::string long_run(kScrubHeldRunBytes, 'b');
  const struct {
    std::string text;
    std::size_t want;
  } cases[] = {
      {"oj-0123456789abcdef rest\nnext line\n", 25},  // the line, though a blank comes first
      {"\nall of it", 1},
      {"roj-0123 then more", 9},                        // no line break: the first blank
      {"roj-0123\tthen", 9},
      {long_line + "\nlate break", 0},                  // a line break too late, and no blank
      {long_line + " blank", 0},
      {long_run + " late blank", 0},
      {"", 0},
      {"no-break-at-all", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamScrubber::resume_point(c.text), c.want) << c.text.substr(0, 40);
  }
  // A line break past the blank run limit but within a line's still counts.
  EXPECT_EQ(StreamScrubber::resume_point(long_run + "\nnext"), long_run.size() + 1);
}

TEST(HeldSecrets, ValuesHeldFromManyThreadsAreAllReplacedAndReadersSeeWholeLists) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 40;
  const auto value_of = [](int writer, int n) {
    return "concurrent-" + std::to_string(writer) + "-" + std::to_string(n) + "-" + repeat('k', 16);
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // A reader scrubs a text holding the last value of writer 0 all the while:
  // it is either still there whole or replaced whole, never cut.
  const std::string watched = value_of(0, kPerWriter - 1);
  std::jthread reader([&] {
    while (!done.load()) {
      const std::string out = scrub_secrets("<" + watched + ">");
      if (out != "<" + watched + ">" && out != "<[redacted]>") torn.fetch_add(1);
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kPerWriter; ++n) hold_secret(value_of(w, n));
      });
    }
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kPerWriter; ++n) {
      EXPECT_EQ(scrub_secrets("(" + value_of(w, n) + ")"), "([redacted])") << w << "/" << n;
    }
  }
}

}  // namespace
}  // namespace qiv
