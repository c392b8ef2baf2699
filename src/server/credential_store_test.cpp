// NoKeyring.* runs with the session bus pointing nowhere (the file alone);
// WithKeyring.* on a private bus with its own gnome-keyring
// (tests/fakes/with_secret_service.sh).
#include "server/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/appdir.h"
#include "core/files.h"
#include "core/keyring.h"
#include "engine/secrets/secrets.h"
#include "test_env.h"

namespace tarvik {
namespace {

std::string fileText() {
  return readFile(FilePath("credentials.json")).value_or("");
}

TEST(NoKeyring, SecretsGoToAnOwnerOnlyFile) {
  fakes::IsolatedAppDir iso;
  Keyring keyring{TARVIK_KEYRING_MODULE};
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

TEST(WithKeyring, SecretsGoToTheKeyringAndLeaveTheFile) {
  ASSERT_NE(std::getenv("PRIVATE_SECRET_SERVICE"), nullptr)
      << "run through tests/fakes/with_secret_service.sh";
  fakes::IsolatedAppDir iso;
  Keyring keyring{TARVIK_KEYRING_MODULE};
  ASSERT_TRUE(keyring.available());
  // Stored while no keyring answered: still found, and moved on the next store.
  CredentialStore fileOnly{FilePath("credentials.json")};
  ASSERT_TRUE(fileOnly.store("test-key", "sk-from-file"));
  CredentialStore store{FilePath("credentials.json"), &keyring};
  EXPECT_EQ(store.lookup("test-key"), "sk-from-file");

  ASSERT_TRUE(store.store("test-key", "sk-in-keyring"));
  EXPECT_EQ(store.lookup("test-key"), "sk-in-keyring");
  EXPECT_EQ(keyring.lookup("test-key").value(), "sk-in-keyring");
  EXPECT_EQ(fileText().find("sk-"), std::string::npos) << fileText();

  ASSERT_TRUE(store.erase("test-key"));
  EXPECT_EQ(store.lookup("test-key"), "");
  EXPECT_EQ(keyring.lookup("test-key").value(), std::nullopt);
}

}  // namespace
}  // namespace tarvik
