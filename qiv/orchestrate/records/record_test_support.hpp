// Small helpers shared by the record tests of this folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate::testing {

// What the b3sum program prints for these bytes: digests are checked against
// a program of its own, not against our hashing.
inline std::string b3sum_of(std::string_view bytes) {
  qiv::testing::TempDir tmp;
  const auto path = tmp.write("bytes", bytes);
  const auto result = qiv::testing::run_program("/usr/bin/b3sum", {"--no-names", path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto out = result.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Parses JSON text written in a test; bad text fails the test.
inline Json json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    ADD_FAILURE() << "bad test JSON: " << parsed.error().message << "\n" << text;
    return Json();
  }
  return std::move(*parsed);
}

// The message with which reading `value` as T fails, or "(read)" when it reads.
template <typename T>
std::string read_error(const Json& value) {
  auto read = rec::read<T>(value);
  return read ? std::string("(read)") : read.error().message;
}

// The same for JSON text, parsed as the store parses stored text.
template <typename T>
std::string parse_and_read_error(std::string_view text) {
  return read_error<T>(json(text));
}

// The keys of an object, in order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A copy of the object without `key`, or with `key` set to `member`.
inline Json without_key(Json object, const char* key) {
  object.erase(key);
  return object;
}
inline Json with_key(Json object, const char* key, Json member) {
  object[key] = std::move(member);
  return object;
}

// Reads the value as T; a failure fails the test and gives T{}.
template <typename T>
T read_ok(const Json& value) {
  auto read = rec::read<T>(value);
  if (!read) {
    ADD_FAILURE() << read.error().message << "\n" << print_json(value);
    return T{};
  }
  return std::move(*read);
}

template <typename T>
T parse_and_read(std::string_view text) {
  return read_ok<T>(json(text));
}

}  // namespace qiv::orchestrate::testing
