// Titles, names and cards that both turn paths read from one table.
#include "tools/tool_info.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "fake_server.h"
#include "service_fakes.h"
#include "test_env.h"
#include "tools/dispatcher.h"

namespace tarvik {
namespace {

// Engine names drop their prefix, surrounding spaces and case are ignored, aliases map to the page
// name, and an unknown MCP name is only lower-cased.
TEST(ToolInfo, NamesOnEveryPathLeadToThePageName) {
  for (auto [given, page] : std::vector<std::pair<std::string, std::string>>{
           {"Tarvik_Bash", "run_command"},
           {" TERMINAL ", "run_command"},
           {"tarvik_write_file", "write_file"},
           {"Write_File", "write_file"},
           {"Tarvik_Create_Pdf", "create_pdf"},
           {"audio_to_text", "transcribe_audio"},
           {"mcp.Docs.Search", "mcp.docs.search"},
       })
    EXPECT_EQ(pageToolName(given), page) << given;
}

TEST(ToolInfo, TitlesInBothStyles) {
  struct Case {
    std::string tool;
    Json input;
    TitleStyle style;
    std::string active, done;
  };
  // web_fetch shows only host and port, and bash collapses runs of spaces in the command. A root
  // path reads as "the workspace". A missing subject falls back to the tool name in chat style but
  // to nothing in agent style, and unknown tools are titled differently in each style.
  const std::vector<Case> cases = {
      {"read_file", {{"path", "a.txt"}}, TitleStyle::kChat, "Reading a.txt…", "Read a.txt"},
      {"Tarvik_Read_File", {{"path", "a.txt"}}, TitleStyle::kAgent, "Reading a.txt.", "Read a.txt"},
      {"web_fetch",
       {{"url", "https://h.org:8/x?y#z"}},
       TitleStyle::kChat,
       "Reading h.org:8…",
       "Read h.org:8"},
      {"bash", {{"command", "ls   -la"}}, TitleStyle::kChat, "Running: ls -la", "Ran: ls -la"},
      {"run_command", Json::object(), TitleStyle::kChat, "Running: run_command",
       "Ran: run_command"},
      {"Tarvik_Bash", Json::object(), TitleStyle::kAgent, "Running: .", "Ran: "},
      {"list_files",
       {{"path", "/"}},
       TitleStyle::kChat,
       "Listing the workspace…",
       "Listed the workspace"},
      {"create_csv", Json::object(), TitleStyle::kChat, "Creating CSV…", "CSV spreadsheet ready"},
      {"frobnicate", Json::object(), TitleStyle::kChat, "frobnicate…", "frobnicate finished"},
      {"Frobnicate", Json::object(), TitleStyle::kAgent, "frobnicate", "frobnicate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stepTitle(c.tool, c.input, false, c.style), c.active) << c.tool;
    EXPECT_EQ(stepTitle(c.tool, c.input, true, c.style), c.done) << c.tool;
  }
  // Cut by characters on both paths, never inside one.
  std::string query;
  // Sixty copies of one multi-byte character, so a cut by bytes would split one.
  for (int i = 0; i < 60; ++i) query += "ک";
  std::string chat = stepTitle("web_search", {{"query", query}}, true, TitleStyle::kChat);
  // Chat style keeps 48 characters plus "…"; agent style keeps 45 plus "...".
  EXPECT_EQ(chat, "Searched: " + std::string(firstChars(query, 48)) + "…");
  std::string agent = stepTitle("web_search", {{"query", query}}, true, TitleStyle::kAgent);
  EXPECT_EQ(agent, "Searched: " + std::string(firstChars(query, 45)) + "...");
}

// Cards from what the chat tools really return.
class ToolCardsTest : public ::testing::Test {
 protected:
  // Each test gets its own app folder, a temporary workspace and a fake search server.
  fakes::IsolatedAppDir iso;
  fakes::TempDir ws;
  fakes::FakeServer search;

  void SetUp() override { iso.env().set("TARVIK_SEARCH_BASE_URL", search.baseUrl()); }
  ToolResult run(const std::string& tool, const Json& args) {
    // Runs the real dispatcher under a background context, with a fixed call id, the arguments as
    // a JSON string and the temporary workspace.
    return ExecuteTool(Context::background(), "c1", tool, args.dump(), ws.path());
  }
};

TEST_F(ToolCardsTest, WriteSearchAndFiles) {
  auto written = cardsOf("write_file", run("write_file", {{"path", "a.txt"}, {"content", "x"}}));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].event, "file_written");
  // The written card carries only the ok flag and the relative path as given.
  EXPECT_EQ(written[0].data, Json({{"ok", true}, {"path", "a.txt"}}));

  // Two hits from a fake results page. The first has no snippet. The second has markup and an
  // entity, which the card must show stripped and decoded, along with its host.
  search.on("/html/", [](const fakes::RecordedRequest&) {
    return fakes::htmlResponse(
        fakes::ddgResultsPage({{"https://a.example/1", "One", ""},
                               {"https://b.example/2", "Two", "<b>two</b> &amp; more"}}));
  });
  auto found = cardsOf("web_search", run("web_search", {{"query", "q"}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].event, "search_results");
  const Json& hits = found[0].data["results"];
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["snippet"], "");
  EXPECT_EQ(hits[1]["snippet"], "two & more");
  EXPECT_EQ(hits[1]["host"], "b.example");

  auto csv = cardsOf("create_csv", run("create_csv", {{"headers", {"a"}}, {"rows", {{"1"}}}}));
  ASSERT_EQ(csv.size(), 1u);
  EXPECT_EQ(csv[0].event, "file_generated");
  EXPECT_EQ(csv[0].data["kind"], "csv");
  // A small CSV travels inline as a data URI.
  EXPECT_TRUE(csv[0].data["url"].get<std::string>().starts_with("data:text/csv")) << csv[0].data;

  // A failed call shows no card.
  EXPECT_TRUE(cardsOf("create_csv", run("create_csv", {{"rows", Json::array()}})).empty());
  // a.txt was written by the first call, so this expects no card from read_file even when the file
  // is there.
  EXPECT_TRUE(cardsOf("read_file", run("read_file", {{"path", "a.txt"}})).empty());
}

}  // namespace
}  // namespace tarvik
