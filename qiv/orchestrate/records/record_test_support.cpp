/*
 * Backs the record tests with a digest from an external program, JSON parsing that reports bad
 * text as a test failure, and edits on copies of objects. Failures are recorded without throwing,
 * so a helper still returns a value and the calling test runs on.
 */
#include "qiv/orchestrate/records/record_test_support.hpp"

#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate::testing {

std::string b3sum_of(std::string_view bytes) {
  qiv::testing::TempDir tmp;
  const auto path = tmp.write("bytes", bytes);
  const auto result = qiv::testing::run_program("/usr/bin/b3sum", {"--no-names", path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto out = result.out;
  // b3sum ends its line with a newline; dropping it lets the result compare equal to a bare
  // digest.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Json json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    ADD_FAILURE() << "bad test JSON: " << parsed.error().message << "\n" << text;
    return Json();
  }
  return std::move(*parsed);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

Json without_key(Json object, const char* key) {
  object.erase(key);
  return object;
}

Json with_key(Json object, const char* key, Json member) {
  object[key] = std::move(member);
  return object;
}

}  // namespace qiv::orchestrate::testing
