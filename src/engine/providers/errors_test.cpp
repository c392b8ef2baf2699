/*
 * Pins the user-facing text and the short kind of provider failures. A table feeds providerError
 * with statuses and bodies and checks three things: DescribeError equals the error's own message,
 * both the text and the kind survive Error::wrap, and the body is clipped and chosen as expected.
 * Further tests cover the 2048-byte limit on the body, the phrase matchers, transport
 * classification including cancellation, and errors that carry no typed detail.
 */
#include "engine/providers/errors.h"

#include <gtest/gtest.h>

namespace tarvik::engine::providers {
namespace {

// This must match the advice in errors.cpp character for character, because the expected texts are
// built from it.
const std::string kCreditAdvice =
    " The provider reports exhausted credits/budget — open /settings → “Reset usage window”, add "
    "your personal API "
    "key, or switch provider with /providers";

TEST(ProviderError, ClassificationTable) {
  struct Case {
    int status;
    std::string body;
    std::string wantText;  // DescribeError
    std::string wantKind;  // KindOf
  };
  const std::string html(5000, 'x');
  // The 401 and 500 rows contain credit words but are not credits, since only 400, 402 and 403 are
  // checked for them.
  const Case cases[] = {
      {404,
       R"({"error":{"message":"The model `gpt-9` does not exist","type":"invalid_request_error"}})",
       "The model \"gpt-9\" is not available on this provider right now — pick another one with "
       "/models (or "
       "/providers). Nothing is wrong with your setup; this model simply has no channel upstream.",
       "unknown_model"},
      {402, "", "provider returned 402 Payment Required" + kCreditAdvice, "credits"},
      {403, "insufficient quota for this key",
       "provider returned 403 Forbidden — insufficient quota for this key" + kCreditAdvice,
       "credits"},
      {401, "insufficient quota for this key",
       "provider returned 401 Unauthorized — insufficient quota for this key", "rejected"},
      {500, "billing system down",
       "provider returned 500 Internal Server Error — billing system down", "server"},
      {429, R"({"error":{"message":"slow down","type":""}})",
       "provider returned 429 Too Many Requests — slow down", "rate_limited"},
      {503, html,
       "provider returned 503 Service Unavailable — " + std::string(300, 'x') + "\n…[truncated]",
       "server"},
      {400, R"({"error":{"message":"bad tools","type":"invalid_request_error"}})",
       "provider returned 400 Bad Request — invalid_request_error: bad tools", "rejected"},
      {302, "  moved  ", "provider returned 302 Found — moved", "other"},
  };
  // Every row is checked both directly and after a wrap, because later layers wrap turn errors.
  for (const auto& c : cases) {
    Error e = providerError(c.status, statusLine(c.status), c.body, "gpt-9");
    EXPECT_EQ(DescribeError(&e), c.wantText) << c.status;
    EXPECT_EQ(e.message(), c.wantText) << c.status;
    EXPECT_EQ(KindOf(&e), c.wantKind) << c.status;
    // Wrapping keeps both the text and the kind.
    Error wrapped = Error::wrap("openai stream", e);
    EXPECT_EQ(DescribeError(&wrapped), c.wantText);
    EXPECT_EQ(KindOf(&wrapped), c.wantKind);
  }
}

TEST(ProviderError, OnlyTheFirst2048BytesOfTheBodyCount) {
  std::string body(2048, ' ');
  // The phrase starts exactly at byte 2048, just past the slice that providerError reads, so the
  // 500 stays "server".
  body += "model_not_found";
  Error e = providerError(500, statusLine(500), body, "m");
  EXPECT_EQ(KindOf(&e), "server");
}

TEST(ProviderError, Phrases) {
  EXPECT_TRUE(looksLikeMissingModel(200, "No available channel for model x"));
  EXPECT_TRUE(looksLikeMissingModel(500, "Unknown Model"));
  EXPECT_FALSE(looksLikeMissingModel(404, "not found"));
  EXPECT_TRUE(looksLikeCreditExhausted(402, ""));
  EXPECT_TRUE(looksLikeCreditExhausted(400, "account in ARREARS"));
  // A 429 never counts as credits, whatever its words.
  EXPECT_FALSE(looksLikeCreditExhausted(429, "quota exceeded"));
  EXPECT_FALSE(looksLikeCreditExhausted(403, "forbidden"));
}

TEST(TransportError, TimeoutNetworkAndCancellation) {
  Context live;
  Error timeout = classifyTransportError(live, Error::timeout());
  EXPECT_EQ(KindOf(&timeout), "timeout");
  EXPECT_EQ(DescribeError(&timeout),
            "The model took too long to respond, so the request timed out. If this keeps happening "
            "the model or its "
            "connection may be overloaded — try again or switch provider/model.");
  ASSERT_NE(timeout.cause(), nullptr);
  EXPECT_TRUE(timeout.cause()->isTimeout());

  // The error has no timeout kind; the "Client.Timeout" text alone makes it a timeout.
  Error byText =
      classifyTransportError(live, Error("net/http: request canceled (Client.Timeout exceeded)"));
  EXPECT_EQ(KindOf(&byText), "timeout");

  Error refused = classifyTransportError(
      live, Error("Get \"http://x\": connection refused", ErrorKind::kTransport));
  EXPECT_EQ(KindOf(&refused), "network");
  EXPECT_EQ(DescribeError(&refused),
            "Could not reach the model (network error). Check your connection and try again, or "
            "switch provider/model.");

  Error cancelled = classifyTransportError(live, Error::cancelled());
  EXPECT_EQ(KindOf(&cancelled), "canceled");
  EXPECT_EQ(DescribeError(&cancelled), "request cancelled");

  // A transfer error of a turn whose context was cancelled stays as it is.
  Context ended = Context::withCancel(live);
  ended.cancel();
  Error raw("Get \"http://x\": aborted", ErrorKind::kTransport);
  Error kept = classifyTransportError(ended, raw);
  EXPECT_EQ(kept.message(), raw.message());
  EXPECT_EQ(kept.as<TransportError>(), nullptr);
}

TEST(DescribeError, OtherErrors) {
  EXPECT_EQ(DescribeError(nullptr), "");
  EXPECT_EQ(KindOf(nullptr), "none");
  // The empty-response detail is still found through a wrap, but KindOf gives it no kind of its
  // own.
  Error empty = Error::wrap("turn", emptyResponseError());
  EXPECT_EQ(DescribeError(&empty), "The model returned an empty response. Try again.");
  EXPECT_EQ(KindOf(&empty), "other");
  Error limit("agent stopped after 24 tool iterations");
  EXPECT_EQ(DescribeError(&limit),
            "Something went wrong while talking to the model. Please try again.");
  EXPECT_EQ(KindOf(&limit), "other");
  // An error with only a transport kind still falls back to the network text.
  Error rawTransport =
      Error::wrap("stream", Error("Post \"http://x\": reset", ErrorKind::kTransport));
  EXPECT_EQ(DescribeError(&rawTransport),
            "Could not reach the model (network error). Check your connection and try again, or "
            "switch provider/model.");
  Error rawCancel = Error::wrap("stream", Error::cancelled());
  EXPECT_EQ(DescribeError(&rawCancel), "request cancelled");
}

}  // namespace
}  // namespace tarvik::engine::providers
