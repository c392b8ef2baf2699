#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/appdir.h"
#include "core/deployment.h"
#include "test_env.h"

namespace tarvik {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWithMode) {
  fakes::TempDir dir;
  std::string p = dir.file("state.json");
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "two", 0644));
  EXPECT_EQ(*readFile(p), "two");
  EXPECT_EQ(modeOf(p), 0644u);
  // No temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_EQ(readFile(dir.file("missing")).error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(*readFile(p, 2), "tw");
}

TEST(AppDir, FollowsXdgConfigHome) {
  fakes::IsolatedAppDir iso;
  EXPECT_EQ(AppDir(), iso.appDir());
  EXPECT_TRUE(std::filesystem::is_directory(iso.appDir()));
  EXPECT_EQ(FilePath("x.json"), iso.appDir() + "/x.json");

  // A relative or empty XDG_CONFIG_HOME is ignored for ~/.config.
  fakes::TempDir home;
  iso.env().set("HOME", home.path());
  for (const char* xdg : {"relative/config", ""}) {
    iso.env().set("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(AppDir(), home.path() + "/.config/TarvikAi") << xdg;
  }
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/.config/TarvikAi"));
}

TEST(ClientID, CreatesKeepsAndReplacesShortIds) {
  fakes::IsolatedAppDir iso;
  std::string id = ClientID();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ClientID(), id);
  EXPECT_EQ(*readFile(FilePath("client-id")), id);  // no line end
  EXPECT_EQ(modeOf(FilePath("client-id")), 0600u);

  struct Case {
    std::string content;
    bool kept;
  } cases[] = {{"  not-hex-but-16-bytes!  ", true}, {"123456789012345", false}, {"   \n", false}};
  for (auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(FilePath("client-id"), c.content, 0600));
    std::string got = ClientID();
    if (c.kept) EXPECT_EQ(got, "not-hex-but-16-bytes!");
    else EXPECT_EQ(got.size(), 32u) << c.content;
  }
}

TEST(Deployment, EnvironmentOverridesFileAndNamesAreDerived) {
  fakes::IsolatedAppDir iso;
  EXPECT_EQ(deploymentEnvName("relay_catalog_token"), "TARVIK_RELAY_CATALOG_TOKEN");
  EXPECT_EQ(routeCredentialEnvName("kelvra-ultra"), "TARVIK_ROUTE_KEY_KELVRA_ULTRA");
  EXPECT_EQ(deploymentSetting("upstream_base_url", "dflt"), "dflt");
  ASSERT_TRUE(writeFileAtomic(FilePath("deployment.json"),
                              R"({"upstream_base_url":"http://file/v1","route_keys":{"dorvane":"k1"}})",
                              0600));
  EXPECT_EQ(deploymentSetting("upstream_base_url"), "http://file/v1");
  EXPECT_EQ(routeCredential("dorvane"), "k1");
  EXPECT_EQ(routeCredential("other"), "");
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", "http://env/v1");
  iso.env().set("TARVIK_ROUTE_KEY_DORVANE", "k2");
  EXPECT_EQ(deploymentSetting("upstream_base_url"), "http://env/v1");
  EXPECT_EQ(routeCredential("dorvane"), "k2");
}

}  // namespace
}  // namespace tarvik
