// The ChatGPT session in the credential store, and the move of a session
// that an earlier version kept on its own (the 0600 "openai-oauth.json", or
// the keyring item "openai-oauth"). SessionStoreKeyring.* run on a private
// bus with gnome-keyring (tests/fakes/with_secret_service.sh).
#include "chat/openai_session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/openai_sign_in.h"
#include "core/credential_store.h"
#include "core/keyring.h"
#include "fake_callback.h"
#include "secret_service.h"
#include "test_env.h"

namespace tarvik {
namespace {

// Current Unix time in seconds, used to give sessions an expiry that has not been reached yet.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A session as earlier versions wrote it, to their file or keyring item.
std::string oldSessionText() {
  // Indented two spaces and expiring an hour from now, so the migrated session needs no refresh.
  return Json({{"accessToken", "legacy-access"},
               {"refreshToken", "r"},
               {"idToken", ""},
               {"accountId", "acct"},
               {"expiresAt", now() + 3600}})
      .dump(2);
}

class SessionStoreTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  // Built from iso, which is declared first and is therefore constructed before these members read
  // its directory.
  std::string credentials = iso.appDir() + "/credentials.json";
  std::string legacy = iso.appDir() + "/openai-oauth.json";
  // Given no keyring, this store keeps its entries in the credentials file, as the assertions
  // below read them.
  CredentialStore secrets{credentials};
  fakes::FakeCallback callbacks;

  // The session's entry in the credentials file, "" when there is none.
  std::string storedText() {
    // A missing or unparseable file, or a top level that is not an object, all read as "".
    auto j = parseJSON(fakes::readTestFile(credentials));
    return j && j->is_object() ? jsonText(*j, "openai-oauth") : "";
  }
  bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
};

TEST_F(SessionStoreTest, SessionIsKeptInTheCredentialFileAndClearedOnSignOut) {
  OpenAISessionStore store(secrets, legacy);
  // With nothing stored and no legacy file, load fails.
  EXPECT_FALSE(store.load());
  ASSERT_TRUE(store.save({"a", "r", "i", "acct", 42}));
  // The entry is the session's indented JSON in field order, held as a string inside the
  // credentials file.
  EXPECT_EQ(storedText(),
            "{\n  \"accessToken\": \"a\",\n  \"refreshToken\": \"r\",\n  \"idToken\": \"i\",\n"
            "  \"accountId\": \"acct\",\n  \"expiresAt\": 42\n}");
  struct stat st {};
  ASSERT_EQ(::stat(credentials.c_str(), &st), 0);
  // Only the owner may read or write the credentials file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = store.load();
  ASSERT_TRUE(back);
  // Compared through toJson, so all five fields must survive the round trip.
  EXPECT_EQ(toJson(*back), toJson(OpenAIOAuthSession{"a", "r", "i", "acct", 42}));

  store.clear();
  EXPECT_EQ(storedText(), "");
  EXPECT_FALSE(store.load());

  // A damaged session is an error, not a session, and nothing removes it.
  ASSERT_TRUE(secrets.store("openai-oauth", "{\"accessToken\": 5}"));
  // A number where a string belongs fails parsing; load reports it with the word "damaged" and
  // leaves the entry untouched.
  auto damaged = store.load();
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("damaged"), std::string::npos);
  EXPECT_EQ(storedText(), "{\"accessToken\": 5}");
}

// Migration is driven through OpenAIOAuthService, whose IsLoggedIn reaches the store's load.
TEST_F(SessionStoreTest, OldSessionFileMovesIntoTheStoreOnFirstRead) {
  fakes::writeTestFile(legacy, oldSessionText());
  {
    OpenAIOAuthService oauth(secrets, legacy, callbacks);
    ASSERT_TRUE(oauth.IsLoggedIn());
  }
  // save unlinks the file only after the store has accepted the session.
  EXPECT_FALSE(exists(legacy)) << "the file goes once the store holds the session";
  EXPECT_NE(storedText().find("legacy-access"), std::string::npos);

  // A new service starts with an empty cache, so it must find the session in the store now that
  // the file is gone.
  OpenAIOAuthService fresh(secrets, legacy, callbacks);
  auto token = fresh.GetValidAccessToken(Context::background());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->first, "legacy-access");
  EXPECT_EQ(token->second, "acct");
}

TEST_F(SessionStoreTest, DamagedOldFileIsAnErrorAndStays) {
  fakes::writeTestFile(legacy, "{\"accessToken\": 5}");
  OpenAISessionStore store(secrets, legacy);
  // Parsing fails, so save is never reached: nothing is stored and the file stays.
  EXPECT_FALSE(store.load());
  EXPECT_TRUE(exists(legacy));
  EXPECT_EQ(storedText(), "");
  OpenAIOAuthService oauth(secrets, legacy, callbacks);
  // The service meets the same failure and reports no sign-in.
  EXPECT_FALSE(oauth.IsLoggedIn());
}

TEST_F(SessionStoreTest, NoOldCopyStaysBesideANewSession) {
  // Both branches must leave no legacy file: save unlinks it after writing, and clear unlinks it
  // regardless.
  for (bool clear : {false, true}) {
    fakes::writeTestFile(legacy, oldSessionText());
    OpenAISessionStore store(secrets, legacy);
    if (clear)
      store.clear();
    else
      ASSERT_TRUE(store.save({"new", "", "", "acct", now() + 3600}));
    EXPECT_FALSE(exists(legacy)) << clear;
    auto loaded = store.load();
    // After clear, load fails and yields "none"; after save, it answers the new token rather than
    // the file's.
    EXPECT_EQ(loaded ? loaded->accessToken : "none", clear ? "none" : "new");
  }
}

// On a private bus with gnome-keyring (tests/fakes/with_secret_service.sh).
class SessionStoreKeyring : public SessionStoreTest {
 protected:
  void SetUp() override {
    // Without a private secret service, the reason is printed and the test is skipped.
    if (auto why = fakes::whyNoPrivateSecretService(keyring)) GTEST_SKIP() << *why;
  }
  // The keyring outlives each test, so its item is erased for the next one.
  void TearDown() override { (void)keyring.erase("openai-oauth"); }
  Keyring keyring{TARVIK_KEYRING_MODULE};
  // Uses the same credentials file as secrets, but is backed by the keyring.
  CredentialStore inKeyring{credentials, &keyring};
};

TEST_F(SessionStoreKeyring, OldKeyringItemIsFoundWhereItIs) {
  // Written directly to the keyring under the session's name, as an earlier version would have
  // left it.
  ASSERT_TRUE(keyring.store("openai-oauth", "Tarvik Ai ChatGPT sign-in", oldSessionText()));
  OpenAIOAuthService oauth(inKeyring, legacy, callbacks);
  auto token = oauth.GetValidAccessToken(Context::background());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->first, "legacy-access");
  // The credentials file is never created, because the session is read from the keyring where it
  // already lies.
  EXPECT_FALSE(exists(credentials)) << "nothing of it at rest in a file";
}

TEST_F(SessionStoreKeyring, OldFileMovesIntoTheKeyring) {
  fakes::writeTestFile(legacy, oldSessionText());
  {
    OpenAIOAuthService oauth(inKeyring, legacy, callbacks);
    ASSERT_TRUE(oauth.IsLoggedIn());
    EXPECT_FALSE(exists(legacy)) << "the file goes once the keyring holds it";
  }
  OpenAIOAuthService fresh(inKeyring, legacy, callbacks);
  auto token = fresh.GetValidAccessToken(Context::background());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->first, "legacy-access");
  EXPECT_EQ(token->second, "acct");

  // New sessions go straight to the keyring; signing out empties it.
  ASSERT_TRUE(fresh.SaveSession({"next", "", "", "acct", now() + 3600}));
  EXPECT_FALSE(exists(legacy));
  EXPECT_EQ(storedText(), "");
  auto stored = keyring.lookup("openai-oauth");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*parseJSON(**stored))["accessToken"], "next");
  fresh.ClearSession();
  // The outer lookup succeeds while its inner optional is empty: the item is gone.
  EXPECT_EQ(keyring.lookup("openai-oauth").value(), std::nullopt);
  OpenAIOAuthService after(inKeyring, legacy, callbacks);
  EXPECT_FALSE(after.IsLoggedIn());
}

// A session written by a file-only store moves into the keyring the first time a keyring-backed
// store reads it.
TEST_F(SessionStoreKeyring, SessionSavedWithoutAKeyringMovesIntoItOnceOneAnswers) {
  ASSERT_TRUE(OpenAISessionStore(secrets, legacy).save({"file-kept", "", "", "a", 1}));
  ASSERT_NE(storedText(), "");
  auto loaded = OpenAISessionStore(inKeyring, legacy).load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->accessToken, "file-kept");
  // The file entry is removed once the keyring holds the session.
  EXPECT_EQ(storedText(), "");
  auto stored = keyring.lookup("openai-oauth");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*parseJSON(**stored))["accessToken"], "file-kept");
}

}  // namespace
}  // namespace tarvik
