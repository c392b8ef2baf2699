#include "engine/secrets/secrets.h"

#include <gtest/gtest.h>

namespace tarvik::engine::secrets {
namespace {

TEST(Secrets, ShortTextsAreIgnoredAndEveryOccurrenceIsRedacted) {
  Register("1234567");  // 7 bytes: too short to be a key
  EXPECT_EQ(Redact("code 1234567"), "code 1234567");

  Register("sk-live-0123456789abcd");
  Register("sk-live-0123456789abcd");  // a repeat keeps one entry
  EXPECT_EQ(Redact("a sk-live-0123456789abcd b sk-live-0123456789abcd"),
            "a [redacted] b [redacted]");

  Register("second-secret-value");
  EXPECT_EQ(Redact("second-secret-value/sk-live-0123456789abcd"), "[redacted]/[redacted]");
  EXPECT_EQ(Redact("nothing here"), "nothing here");
}

}  // namespace
}  // namespace tarvik::engine::secrets
