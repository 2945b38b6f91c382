#include "qiv/model/error.hpp"

#include <gtest/gtest.h>

namespace qiv::model {
namespace {

using namespace std::chrono_literals;

struct TextCase {
  const char* name;
  ModelError error;
  ModelErrorKind kind;
  const char* text;
};

TEST(ModelErrorText, EachKindShowsItsFixedWords) {
  const TextCase cases[] = {
      {"http", http_error(http::HttpError(http::HttpErrorKind::Timeout, "the request took too long")),
       ModelErrorKind::Http, "http: the request took too long"},
      {"http with transport cause",
       http_error(http::HttpError(http::HttpErrorKind::ConnectRefused, "could not connect")
                      .because("Connection refused")),
       ModelErrorKind::Http, "http: could not connect: Connection refused"},
      {"provider", provider_error("mock", "reading /x: No such file"), ModelErrorKind::Provider,
       "mock error: reading /x: No such file"},
      {"provider, empty message", provider_error("ollama", ""), ModelErrorKind::Provider, "ollama error: "},
      {"returned", returned_error("anthropic", 500, "boom"), ModelErrorKind::Returned,
       "anthropic returned 500: boom"},
      {"plain shows the message alone", plain_error("openai", "Your credit is used up."), ModelErrorKind::Plain,
       "Your credit is used up."},
      {"retired puts the model first", retired_error("openai", "gpt-3"), ModelErrorKind::Retired,
       "gpt-3 was retired by openai. Pick another model."},
      {"overloaded", overloaded_error("anthropic", "try later"), ModelErrorKind::Overloaded,
       "anthropic is overloaded: try later"},
      {"malformed", malformed_error("ollama", "no choices"), ModelErrorKind::Malformed,
       "ollama sent a malformed reply: no choices"},
      {"refused", refused_error("openai", "content policy"), ModelErrorKind::Refused,
       "openai refused the request: content policy"},
      {"missing credential", missing_credential("QIV_MOCK_SCRIPT"), ModelErrorKind::MissingCredential,
       "missing credential: QIV_MOCK_SCRIPT"},
      {"decode", decode_error("missing field `name` at line 1 column 3"), ModelErrorKind::Decode,
       "json: missing field `name` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.message, c.text);
  }
}

TEST(ModelErrorFields, ReadersFindWhatTheyDecideBy) {
  const ModelError limited = returned_error("openai", 429, "slow down", 30s);
  EXPECT_EQ(limited.provider, "openai");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.detail, "slow down");
  EXPECT_EQ(limited.retry_after, std::optional<std::chrono::nanoseconds>(30s));
  EXPECT_EQ(returned_error("openai", 500, "").retry_after, std::nullopt);

  const ModelError timeout = http_error(http::HttpError(http::HttpErrorKind::IdleTimeout, "stalled"));
  ASSERT_TRUE(timeout.http.has_value());
  EXPECT_TRUE(http::is_timeout(*timeout.http));
  EXPECT_FALSE(http::is_connect_failure(*timeout.http));

  EXPECT_EQ(retired_error("anthropic", "claude-2").model, "claude-2");
}

TEST(ModelErrorCancelled, IsAnHttpErrorThatSaysSo) {
  const ModelError cancelled = cancelled_error();
  EXPECT_TRUE(is_cancelled(cancelled));
  EXPECT_EQ(cancelled.kind, ModelErrorKind::Http);
  EXPECT_EQ(cancelled.message, "http: request cancelled");
  EXPECT_FALSE(is_cancelled(http_error(http::HttpError(http::HttpErrorKind::Timeout, "late"))));
  EXPECT_FALSE(is_cancelled(provider_error("mock", "x")));
}

}  // namespace
}  // namespace qiv::model
