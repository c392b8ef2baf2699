/*
 * Unit tests for Config's key order, its effort lookup and the native-tools default. They also
 * cover the JSON form: the exact text of a minimal config, a round trip of every field, and the
 * rejection of mistyped values.
 */
#include "engine/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tarvik::engine::config {
namespace {

// The variable is set for the whole process before the cases run. The third case names a variable
// it expects to be unset, so it shows the fall-through to PersonalKey.
TEST(ConfigKey, APIKeyThenEnvironmentThenPersonalKey) {
  ::setenv("TARVIK_TEST_PROVIDER_KEY", "from-env", 1);
  struct Case {
    std::string apiKey, envKey, personal, want;
  };
  const Case cases[] = {
      {"in-memory", "TARVIK_TEST_PROVIDER_KEY", "personal", "in-memory"},
      {"", "TARVIK_TEST_PROVIDER_KEY", "personal", "from-env"},
      {"", "TARVIK_TEST_UNSET_VARIABLE", "personal", "personal"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Providers["p"] =
        Provider{.EnvKey = c.envKey, .APIKey = c.apiKey, .PersonalKey = c.personal};
    EXPECT_EQ(cfg.Key("p"), c.want) << c.apiKey << "/" << c.envKey;
  }
  // A provider name that is not in Providers yields "" rather than an error.
  EXPECT_EQ(Config{}.Key("missing"), "");
}

// Trace: provider p with m1 gives "high". Model m2 is not in p's Efforts, so it gives "". Provider
// "nobody" does not exist, so it also gives "".
TEST(ConfigEffort, CurrentProviderAndModel) {
  Config cfg;
  cfg.CurrentProvider = "p";
  cfg.CurrentModel = "m1";
  cfg.Providers["p"].Efforts = {{"m1", "high"}};
  EXPECT_EQ(cfg.CurrentEffort(), "high");
  cfg.CurrentModel = "m2";
  EXPECT_EQ(cfg.CurrentEffort(), "");
  cfg.CurrentProvider = "nobody";
  EXPECT_EQ(cfg.CurrentEffort(), "");
}

TEST(ConfigNativeTools, UnsetMeansNative) {
  Provider p;
  EXPECT_TRUE(p.UseNativeTools());
  p.NativeTools = true;
  EXPECT_TRUE(p.UseNativeTools());
  p.NativeTools = false;
  EXPECT_FALSE(p.UseNativeTools());
}

// The expected text fixes both which keys appear and their order. Zero and empty fields are
// absent, max_tokens and auto_confirm are present, and "sk-secret-value" does not appear anywhere.
TEST(ConfigJSON, EmptyFieldsAreOmittedAndTheKeyIsNeverWritten) {
  Config cfg;
  cfg.CurrentProvider = "gw";
  cfg.CurrentModel = "glm-4";
  cfg.MaxTokens = 8192;
  cfg.Providers["gw"] = Provider{.Label = "Gateway",
                                 .Type = "openai",
                                 .BaseURL = "http://x",
                                 .APIKey = "sk-secret-value",
                                 .Models = {"glm-4"}};
  EXPECT_EQ(
      encodeJSON(toJSON(cfg)),
      R"({"version":0,"current_provider":"gw","current_model":"glm-4","max_tokens":8192,"auto_confirm":false,)"
      R"("providers":{"gw":{"label":"Gateway","type":"openai","base_url":"http://x","models":["glm-4"]}}})");
}

TEST(ConfigJSON, EveryFieldRoundTrips) {
  Config cfg;
  cfg.Version = 2;
  cfg.CurrentProvider = "a";
  cfg.CurrentModel = "claude-sonnet-4";
  cfg.SelectedModels = {{"b", "y"}, {"a", "x"}};
  cfg.MaxTokens = 100;
  cfg.ContextWindow = 128000;
  cfg.BudgetUSD = 2.5;
  // The pair {1.5, 7} is expected to encode as "input":1.5,"output":7.
  cfg.Pricing = {{"Claude", {1.5, 7}}};
  cfg.AutoConfirm = true;
  cfg.TarvikMode = true;
  cfg.RTLDisplay = "auto";
  cfg.UseMouse = false;
  cfg.PlainUI = true;
  cfg.MaxIterations = 24;
  cfg.Workspace = "/w";
  cfg.Permissions = {{"bash", "ask"}};
  cfg.Providers["a"] = Provider{.Label = "A",
                                .Type = "anthropic",
                                .EnvKey = "A_KEY",
                                .Models = {"m"},
                                .NativeTools = false,
                                .PersonalKey = "pk-123456789",
                                .Efforts = {{"m", "low"}}};
  std::string text = encodeJSON(toJSON(cfg));
  EXPECT_NE(text.find(R"("selected_models":{"a":"x","b":"y"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pricing":{"Claude":{"input":1.5,"output":7}})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("use_mouse":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("native_tools":false)"), std::string::npos) << text;

  // Encoding the parsed config again must give identical text, so no field may be lost, changed or
  // reordered on the way back. With no APIKey read back, Key is expected to reach PersonalKey,
  // which assumes A_KEY is unset.
  auto back = configFromJSON(*parseJSON(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(encodeJSON(toJSON(*back)), text);
  EXPECT_EQ(back->Key("a"), "pk-123456789");
}

// The texts fail in four places: a string for a number, a non-boolean native_tools inside a
// provider, a mistyped pricing entry, and a top level that is an array. Only the failure is
// checked, not its message.
TEST(ConfigJSON, WrongTypesAreClearErrors) {
  for (const char* text :
       {R"({"max_tokens":"many"})", R"({"providers":{"p":{"native_tools":"yes"}}})",
        R"({"pricing":{"m":{"input":"cheap"}}})", R"([1,2])"}) {
    auto parsed = parseJSON(text);
    ASSERT_TRUE(parsed);
    auto cfg = configFromJSON(*parsed);
    EXPECT_FALSE(cfg) << text;
  }
}

}  // namespace
}  // namespace tarvik::engine::config
