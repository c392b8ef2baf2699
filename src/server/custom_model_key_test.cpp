// The custom model's key in the credential store, run with the session bus
// pointing nowhere (the file alone).
#include "server/custom_model_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/appdir.h"
#include "core/files.h"
#include "core/keyring.h"
#include "engine/secrets/secrets.h"
#include "secret_service.h"
#include "test_env.h"

namespace tarvik {
namespace {

std::string fileText() {
  return readFile(FilePath("credentials.json")).value_or("");
}

TEST(NoKeyring, SecretsGoToAnOwnerOnlyFile) {
  fakes::IsolatedAppDir iso;
  Keyring keyring{TARVIK_KEYRING_MODULE};
  if (auto why = fakes::whySecretServiceAnswers(keyring)) GTEST_SKIP() << *why;
  CredentialStore store{FilePath("credentials.json"), &keyring};
  ASSERT_TRUE(storeCustomModelKey(store, "sk-file-kept", " http://h:1/v1/ "));
  EXPECT_EQ(customModelKeyFor(store, "http://h:1/v1"), "sk-file-kept");
  EXPECT_EQ(customModelKeyFor(store, "http://h:2/v1"), "");
  EXPECT_NE(fileText().find("sk-file-kept"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(FilePath("credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(eraseCustomModelKey(store));
  EXPECT_EQ(fileText().find("sk-file-kept"), std::string::npos);
  EXPECT_EQ(customModelKey(store).key, "");
}

// A stored key is a registered secret once it was looked up or stored,
// before any turn used it: tool output that prints it shows the marker.
TEST(NoKeyring, StoredKeysAreRedactedBeforeAnyTurnUsesThem) {
  fakes::IsolatedAppDir iso;
  CredentialStore store{FilePath("credentials.json")};
  ASSERT_TRUE(writeFileAtomic(FilePath("credentials.json"),
                              R"({"custom-model-api-key": "sk-stored-earlier-42"})", 0600));
  EXPECT_EQ(engine::secrets::Redact("cat: sk-stored-earlier-42"), "cat: sk-stored-earlier-42");
  EXPECT_EQ(customModelKey(store).key, "sk-stored-earlier-42");
  EXPECT_EQ(engine::secrets::Redact("cat: sk-stored-earlier-42"), "cat: [redacted]");
  ASSERT_TRUE(storeCustomModelKey(store, "sk-stored-now-4242", "http://h:1/v1"));
  EXPECT_EQ(engine::secrets::Redact("sk-stored-now-4242"), "[redacted]");
}

}  // namespace
}  // namespace tarvik
