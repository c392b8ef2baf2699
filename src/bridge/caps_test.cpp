// The per-model memory of tool failures, in memory and on disk.
#include "bridge/caps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bridge/runner.h"
#include "core/files.h"
#include "engine/providers/errors.h"
#include "test_env.h"

namespace tarvik::bridge {
namespace {

namespace pv = engine::providers;

// A transport time-out as the provider layer classifies it; classifyCapFailure reports it as
// "timed out with tools present".
Error timeoutError() {
  return pv::classifyTransportError(Context::background(),
                                    Error::timeout("Client.Timeout exceeded"));
}
// A 400 whose message mentions tools, which counts as "endpoint rejected the tools array".
Error rejected() {
  return pv::makeHTTPError(400, "bad tools");
}

// Each test gets a fresh temporary directory, so the caps file starts absent. onDisk yields an
// empty Json when the file cannot be parsed.
class CapsTest : public ::testing::Test {
 protected:
  fakes::TempDir dir;
  std::string path = dir.file("model-caps.json");
  Json onDisk() { return parseJSON(fakes::readTestFile(path)).value_or(Json()); }
};

// "GLM-5.3", " glm-5.3" and " glm-5.3 " all land on the key "glm-5.3". A time-out followed by a
// rejection makes two counted failures in a row, so the second call answers true.
TEST_F(CapsTest, TwoClassifiedFailuresInARowDemote) {
  CapMemory caps(path);
  Error t = timeoutError();
  EXPECT_FALSE(caps.ObserveToolFailure("GLM-5.3", true, &t));
  EXPECT_EQ(caps.CapReport()["glm-5.3"].Failures, 1);
  EXPECT_FALSE(caps.NoTools(" glm-5.3 "));
  Error r = rejected();
  EXPECT_TRUE(caps.ObserveToolFailure(" glm-5.3", true, &r));
  EXPECT_TRUE(caps.NoTools("GLM-5.3"));
  auto e = caps.CapReport()["glm-5.3"];
  EXPECT_EQ(e.Failures, 2);
  EXPECT_EQ(e.LastReason, "endpoint rejected the tools array");
  // Checks that a wall-clock millisecond stamp was recorded rather than left at zero.
  EXPECT_GT(e.LastSeenMs, 1700000000000);

  Json file = onDisk();
  EXPECT_EQ(file["glm-5.3"]["noTools"], true);
  EXPECT_EQ(file["glm-5.3"]["failures"], 2);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A success clears the count but not the demotion.
  caps.ObserveToolSuccess("glm-5.3", true);
  EXPECT_EQ(caps.CapReport()["glm-5.3"].Failures, 0);
  EXPECT_TRUE(caps.NoTools("glm-5.3"));
}

// A success between the two time-outs breaks the run, so the count is 1 and the model stays
// undemoted.
TEST_F(CapsTest, OnlyTimeoutsAndRejectionsWithToolsCount) {
  CapMemory caps(path);
  Error t = timeoutError();
  caps.ObserveToolFailure("m", true, &t);
  caps.ObserveToolSuccess("m", true);
  caps.ObserveToolFailure("m", true, &t);
  EXPECT_EQ(caps.CapReport()["m"].Failures, 1);  // timeout, success, timeout
  EXPECT_FALSE(caps.NoTools("m"));

  Error auth = pv::makeHTTPError(401, "bad key");
  Error limited = pv::makeHTTPError(429, "slow down");
  Error server = pv::makeHTTPError(502, "bad gateway");
  Error credit = pv::makeCreditError(402, "no credit");
  for (const Error* e : std::vector<const Error*>{&auth, &limited, &server, &credit, nullptr})
    EXPECT_FALSE(caps.ObserveToolFailure("other", true, e));
  // Even a time-out does not count when tools were not offered.
  EXPECT_FALSE(caps.ObserveToolFailure("other", false, &t));  // tools were not offered
  EXPECT_FALSE(caps.ObserveToolFailure("other", false, &t));
  EXPECT_EQ(caps.CapReport().count("other"), 0u);
  EXPECT_EQ(classifyCapFailure(&t), "timed out with tools present");
}

// Each case is observed twice: a counting failure demotes on the second call, and one that does
// not count leaves no entry. The 404 naming a function and the context overflow mentioning tools
// must not count.
TEST_F(CapsTest, OnlyFailuresThatSpeakOfTheToolsArrayCount) {
  struct Case {
    const char* name;
    Error err;
    bool counts;
  };
  const Case cases[] = {
      {"a time-out with tools present", timeoutError(), true},
      {"a 400 refusing tools",
       pv::providerError(400, "400 Bad Request",
                         R"({"error":{"message":"model does not support tools"}})", "m"),
       true},
      {"a 422 refusing a tool field",
       pv::providerError(422, "422 Unprocessable Entity",
                         R"({"error":{"message":"Extra inputs are not permitted: tool_choice"}})",
                         "m"),
       true},
      {"a wrong base URL", pv::providerError(404, "404 Not Found", "404 page not found", "m"),
       false},
      {"a wrong base URL naming a function",
       pv::providerError(404, "404 Not Found", "no function at /v2/chat/completions", "m"), false},
      {"a prompt beyond the context, tools included",
       pv::providerError(400, "400 Bad Request",
                         R"({"error":{"message":"This model's maximum context length is 8192 )"
                         R"(tokens, your messages and tools resulted in 9100 tokens"}})",
                         "m"),
       false},
      {"a 400 saying nothing", pv::providerError(400, "400 Bad Request", "", "m"), false},
      {"a refused key", pv::providerError(401, "401 Unauthorized", "invalid tool key", "m"), false},
  };
  CapMemory caps(path);
  for (auto& c : cases) {
    EXPECT_EQ(!classifyCapFailure(&c.err).empty(), c.counts) << c.name;
    // The first observation's answer is ignored; only the second, which would demote, is checked.
    caps.ObserveToolFailure(c.name, true, &c.err);
    EXPECT_EQ(caps.ObserveToolFailure(c.name, true, &c.err), c.counts) << c.name;
    EXPECT_EQ(caps.CapReport().count(NormalizeModelKey(c.name)), c.counts ? 1u : 0u) << c.name;
  }
}

// Settings are stored with the entry. Asking with no settings keeps the demotion, but asking with
// other settings drops the entry from memory and file for good.
TEST_F(CapsTest, ChangedSettingsForgetTheFailures) {
  Error t = timeoutError();
  {
    CapMemory caps(path);
    caps.ObserveToolFailure("m", true, &t, "settings-a");
    EXPECT_TRUE(caps.ObserveToolFailure("m", true, &t, "settings-a"));
  }
  CapMemory restarted(path);
  EXPECT_TRUE(restarted.NoTools("M", "settings-a"));
  EXPECT_TRUE(restarted.NoTools("m"));  // asked without settings: kept
  // The user corrected the address or key: tools are offered again, for good.
  EXPECT_FALSE(restarted.NoTools("m", "settings-b"));
  EXPECT_FALSE(restarted.NoTools("m", "settings-a"));
  EXPECT_FALSE(onDisk().contains("m"));

  // A failure under the old settings does not count towards the new ones.
  restarted.ObserveToolFailure("n", true, &t, "settings-a");
  EXPECT_FALSE(restarted.ObserveToolFailure("n", true, &t, "settings-b"));
  EXPECT_EQ(restarted.CapReport()["n"].Failures, 1);
  EXPECT_EQ(onDisk()["n"]["settings"], "settings-b");
}

// The first instance is destroyed before the second one reads the file on first use.
TEST_F(CapsTest, SurvivesARestartAndResets) {
  {
    CapMemory caps(path);
    Error t = timeoutError();
    caps.ObserveToolFailure("m", true, &t);
    caps.ObserveToolFailure("m", true, &t);
  }
  CapMemory restarted(path);
  EXPECT_TRUE(restarted.NoTools("M"));
  restarted.ResetCaps();
  EXPECT_FALSE(restarted.NoTools("m"));
  // ResetCaps clears memory and rewrites the file as an empty object.
  EXPECT_EQ(fakes::readTestFile(path), "{}\n");
  // A fresh instance reading the reset file finds no demotion.
  EXPECT_FALSE(CapMemory(path).NoTools("m"));
}

TEST_F(CapsTest, ACorruptFileIsAClearStartAndIsKeptAside) {
  // Three kinds of bad file: text that is not JSON, a field of the wrong type, and an array
  // instead of a map. Each is read as empty memory and copied aside to path + ".bad".
  for (std::string bad : {"{not json", R"({"m":{"noTools":"yes"}})", "[1,2]"}) {
    fakes::writeTestFile(path, bad);
    CapMemory caps(path);
    EXPECT_FALSE(caps.NoTools("m")) << bad;
    EXPECT_TRUE(caps.CapReport().empty());
    EXPECT_EQ(fakes::readTestFile(path + ".bad"), bad);
    Error t = timeoutError();
    caps.ObserveToolFailure("m", true, &t);
    EXPECT_EQ(onDisk()["m"]["failures"], 1);  // replaced by the next change
  }
}

}  // namespace
}  // namespace tarvik::bridge
