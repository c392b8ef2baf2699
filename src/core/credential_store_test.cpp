// NoKeyring.* need a bus where no Secret Service answers (the file alone);
// WithKeyring.* a private bus with its own gnome-keyring
// (tests/fakes/with_secret_service.sh). Each skips itself elsewhere.
#include "core/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/appdir.h"
#include "core/files.h"
#include "core/keyring.h"
#include "secret_service.h"
#include "test_env.h"

namespace tarvik {
namespace {

// The file's raw text, or "" when it cannot be read, so a find() shows whether a secret is still
// at rest there.
std::string fileText() {
  return readFile(FilePath("credentials.json")).value_or("");
}

TEST(NoKeyring, SecretsGoToAnOwnerOnlyFileBesideEachOther) {
  fakes::IsolatedAppDir iso;
  Keyring keyring{TARVIK_KEYRING_MODULE};
  // Runs only where no Secret Service answers, so every call below falls back to the file.
  if (auto why = fakes::whySecretServiceAnswers(keyring)) GTEST_SKIP() << *why;
  CredentialStore store{FilePath("credentials.json"), &keyring};
  EXPECT_EQ(store.lookup("first"), "");
  ASSERT_TRUE(store.store("first", "secret-one"));
  // A value full of quotes and JSON syntax checks that the file stores the secret as one opaque
  // string.
  ASSERT_TRUE(store.store("second", R"({"json":"inside, \"quoted\""})"));
  EXPECT_EQ(store.lookup("first"), "secret-one");
  EXPECT_EQ(store.lookup("second"), R"({"json":"inside, \"quoted\""})");
  struct stat st {};
  ASSERT_EQ(::stat(FilePath("credentials.json").c_str(), &st), 0);
  // fileStore writes with mode 0600, whatever the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store.erase("first"));
  EXPECT_EQ(store.lookup("first"), "");
  // erase rewrites the file without the key, so the secret's text is gone from disk, not only
  // hidden from lookup.
  EXPECT_EQ(fileText().find("secret-one"), std::string::npos);
  EXPECT_EQ(store.lookup("second"), R"({"json":"inside, \"quoted\""})") << "the others stay";
}

TEST(WithKeyring, SecretsGoToTheKeyringAndLeaveTheFile) {
  fakes::IsolatedAppDir iso;
  Keyring keyring{TARVIK_KEYRING_MODULE};
  if (auto why = fakes::whyNoPrivateSecretService(keyring)) GTEST_SKIP() << *why;
  // Stored while no keyring answered: still found, and moved into the
  // keyring by that look.
  CredentialStore fileOnly{FilePath("credentials.json")};
  // fileOnly has no keyring, so both secrets land in the file.
  ASSERT_TRUE(fileOnly.store("test-key", "sk-from-file"));
  ASSERT_TRUE(fileOnly.store("other-key", "sk-other"));
  CredentialStore store{FilePath("credentials.json"), &keyring};
  // The keyring has no entry yet, so lookup takes writeMu_, reads the file, stores the secret in
  // the keyring and then erases it from the file.
  EXPECT_EQ(store.lookup("test-key"), "sk-from-file");
  EXPECT_EQ(keyring.lookup("test-key").value(), "sk-from-file");
  EXPECT_EQ(fileText().find("sk-from-file"), std::string::npos) << fileText();
  // Only the name that was looked up is moved; other entries stay in the file.
  EXPECT_NE(fileText().find("sk-other"), std::string::npos) << "only what was looked up moves";
  EXPECT_EQ(store.lookup("test-key"), "sk-from-file");

  // The keyring accepts the new value, so fileErase finds nothing to remove.
  ASSERT_TRUE(store.store("test-key", "sk-in-keyring"));
  EXPECT_EQ(store.lookup("test-key"), "sk-in-keyring");
  EXPECT_EQ(keyring.lookup("test-key").value(), "sk-in-keyring");
  EXPECT_EQ(fileText().find("sk-in-keyring"), std::string::npos) << fileText();

  ASSERT_TRUE(store.erase("test-key"));
  EXPECT_EQ(store.lookup("test-key"), "");
  EXPECT_EQ(keyring.lookup("test-key").value(), std::nullopt);
  // other-key is only in the file. The keyring erase of a name it lacks must succeed here, or
  // erase would return before the file is touched.
  ASSERT_TRUE(store.erase("other-key"));
}

}  // namespace
}  // namespace tarvik
