// SecretService.* need a Secret Service on a private bus
// (tests/fakes/with_secret_service.sh starts one with gnome-keyring) and skip
// themselves without one; NoSecretService.* need a bus where none answers.
#include "core/keyring.h"
#include "secret_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {
namespace {

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never let a run reach the developer's own keyring.
    if (auto why = fakes::whyNoPrivateSecretService(keyring)) GTEST_SKIP() << *why;
  }
  Keyring keyring{TARVIK_KEYRING_MODULE};
};

TEST_F(SecretService, StoresReplacesAndErasesByName) {
  const std::string name = "session-" + std::to_string(::getpid());
  const std::string other = name + "-other";
  EXPECT_EQ(keyring.lookup(name).value(), std::nullopt);

  // Secrets round-trip whole: JSON, quotes, non-ASCII text.
  const std::string first = R"({"accessToken":"a.b.c","note":"Grüße \"x\" 日本"})";
  ASSERT_TRUE(keyring.store(name, "Tarvik Ai test", first));
  ASSERT_TRUE(keyring.store(other, "Tarvik Ai test", "unrelated"));
  EXPECT_EQ(keyring.lookup(name).value(), first);

  // A second store under the name replaces, it does not add.
  ASSERT_TRUE(keyring.store(name, "Tarvik Ai test", "second"));
  EXPECT_EQ(keyring.lookup(name).value(), "second");

  ASSERT_TRUE(keyring.erase(name));
  EXPECT_EQ(keyring.lookup(name).value(), std::nullopt);
  EXPECT_TRUE(keyring.erase(name)) << "erasing a missing secret is no error";
  EXPECT_EQ(keyring.lookup(other).value(), "unrelated");
  ASSERT_TRUE(keyring.erase(other));
}

TEST_F(SecretService, ServesSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "thread-" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string secret = name + "-" + std::to_string(i);
        if (!keyring.store(name, "Tarvik Ai test", secret)) continue;
        auto got = keyring.lookup(name);
        if (got && *got == secret) ++good[t];
      }
      (void)keyring.erase(name);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, std::vector<int>(4, 5));
}

TEST(NoSecretService, UnreachableBusMakesEveryCallFail) {
  Keyring keyring{TARVIK_KEYRING_MODULE};
  // The session bus is the process's own: where a Secret Service answers on
  // it, the case cannot be set up here.
  if (auto why = fakes::whySecretServiceAnswers(keyring)) GTEST_SKIP() << *why;
  EXPECT_FALSE(keyring.available());
  auto found = keyring.lookup("anything");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("keyring: ")) << found.error().message();
  EXPECT_FALSE(keyring.store("anything", "label", "secret"));
  EXPECT_FALSE(keyring.erase("anything"));
  // Refused before it reaches the keyring.
  auto nul = keyring.store("anything", "label", std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::kInvalid);
}

TEST(NoSecretService, MissingModuleIsUnavailable) {
  Keyring keyring{"/nonexistent/tarvik-keyring.so"};
  EXPECT_FALSE(keyring.available());
  auto found = keyring.lookup("anything");
  ASSERT_FALSE(found);
  EXPECT_NE(
      found.error().message().find("keyring module /nonexistent/tarvik-keyring.so is missing"),
      std::string::npos);
  EXPECT_FALSE(keyring.store("anything", "label", "secret"));
}

}  // namespace
}  // namespace tarvik
