/*
 * Checks the system prompt that SystemPrompt assembles, and readProjectContext, against fixed
 * text. The fixture gives each test an isolated app dir, a temporary HOME and an empty workspace,
 * so nothing from the real user's setup can add sections that the tests expect to be absent. The
 * tests cover the opening line, the mode line, the environment lines with and without a workspace,
 * and the sections a workspace adds. The last test pins how .tarvik.md is opened: links that lead
 * outside the workspace and FIFOs are not read.
 */
#include "engine/prompt/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "core/process.h"
#include "test_env.h"

namespace tarvik::engine::prompt {
namespace {

using fakes::TempDir;
using fakes::writeTestFile;

class PromptTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  TempDir home;
  TempDir ws;
  // HOME points at an empty folder so that nothing in the user's home can add skills or other
  // sections to the prompt.
  void SetUp() override { iso.env().set("HOME", home.path()); }
};

TEST_F(PromptTest, WithoutAWorkspace) {
  std::string p = SystemPrompt("build", "");
  EXPECT_TRUE(p.starts_with("You are Tarvik, a concise coding agent"));
  EXPECT_NE(p.find("\n\nMode: build. You may edit files"), std::string::npos);
  EXPECT_NE(p.find("\n\n# Environment\n- No workspace folder is open"), std::string::npos);
  EXPECT_NE(p.find("\n- Platform: linux/"), std::string::npos);
  // Only the first two digits of the year are checked, because the line carries the current date.
  EXPECT_NE(p.find("\n- Date: 20"), std::string::npos);
  for (const char* absent :
       {"Working directory", "Git branch", "# Skills", "MCP servers", "# Project Instructions"}) {
    EXPECT_EQ(p.find(absent), std::string::npos) << absent;
  }
}

TEST_F(PromptTest, ModesAreCaseInsensitiveAndUnknownOnesAddNothing) {
  EXPECT_NE(SystemPrompt("Plan", "").find("\n\nMode: plan. Do not modify files"),
            std::string::npos);
  EXPECT_NE(SystemPrompt("ASK", "").find("\n\nMode: ask. Answer questions only."),
            std::string::npos);
  EXPECT_NE(SystemPrompt("research", "").find("\n\nMode: research. "), std::string::npos);
  // "review" is not a known mode, so no Mode line appears at all.
  EXPECT_EQ(SystemPrompt("review", "").find("Mode:"), std::string::npos);
}

TEST_F(PromptTest, WorkspaceSections) {
  std::string plain = SystemPrompt("build", ws.path());
  // Without a repository, the blank line and Platform follow the working-directory line directly,
  // which shows that no branch line sits between them.
  EXPECT_NE(plain.find("- Working directory: " + ws.path() + "\n\n- Platform: "), std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("Git branch"), std::string::npos);  // not a repository

  Context ctx;
  ProcessOptions git;
  // The branch line needs a real repository on a named branch; the inline user name and email let
  // the commit work without any global git config.
  git.argv = {
      "sh", "-c",
      "git init -q -b topic && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x"};
  git.workDir = ws.path();
  ASSERT_TRUE(runCaptured(ctx, git));
  writeTestFile(
      ws.file(".tarvik/skills/release-notes/SKILL.md"),
      "---\nname: Release notes\ndescription: Write release notes from the git log\n---\nSteps…\n");
  writeTestFile(ws.file(".tarvik/mcp.json"),
                R"({"servers":[{"name":"docs","command":"docs-server"}]})");
  writeTestFile(ws.file(".tarvik.md"), "  Use tabs.\n");

  std::string p = SystemPrompt("build", ws.path());
  EXPECT_NE(p.find("\n- Git branch: topic"), std::string::npos) << p;
  EXPECT_NE(p.find("\n\n# Skills\n"), std::string::npos);
  // The skill is listed under its folder name, not the name in its front matter, followed by its
  // description and the path of its SKILL.md.
  EXPECT_NE(p.find("\n- release-notes: Write release notes from the git log  (file: " +
                   ws.file(".tarvik/skills/release-notes/SKILL.md") + ")"),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("\n\nMCP servers configured:\n- docs"), std::string::npos);
  // Project instructions come last and are trimmed: the file's leading spaces and trailing newline
  // are gone.
  EXPECT_TRUE(p.ends_with("\n\n# Project Instructions\nUse tabs.")) << p.substr(p.size() - 80);

  // A file that holds only whitespace trims to empty, so the section is left out.
  writeTestFile(ws.file(".tarvik.md"), " \n\t\n");
  EXPECT_EQ(SystemPrompt("build", ws.path()).find("Project Instructions"), std::string::npos);
  EXPECT_FALSE(readProjectContext(home.path()));
  EXPECT_EQ(*readProjectContext(""), "");
}

// The project file is read beneath the workspace: a link out is not
// followed, and a FIFO or device in its place never holds up a turn.
TEST_F(PromptTest, ProjectInstructionsAreReadBeneathTheWorkspace) {
  TempDir outside;
  writeTestFile(outside.file("notes.md"), "OUTSIDE SECRET");
  // The link points outside the workspace, so neither the prompt nor readProjectContext may
  // contain the outside file's text.
  std::filesystem::create_symlink(outside.file("notes.md"), ws.file(".tarvik.md"));
  EXPECT_EQ(SystemPrompt("build", ws.path()).find("OUTSIDE SECRET"), std::string::npos);
  EXPECT_FALSE(readProjectContext(ws.path()));

  std::filesystem::remove(ws.file(".tarvik.md"));
  ASSERT_EQ(::mkfifo(ws.file(".tarvik.md").c_str(), 0600), 0);
  // The read-write open gives the FIFO a writer that never writes, so a reader of it would wait
  // forever; the 10-second wait catches that.
  int writer = ::open(ws.file(".tarvik.md").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  auto prompt = std::async(std::launch::async, [&] { return SystemPrompt("build", ws.path()); });
  bool done = prompt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(writer);  // lets a blocked reader go, so a failure does not hang
  ASSERT_TRUE(done);
  EXPECT_EQ(prompt.get().find("# Project Instructions"), std::string::npos);

  // A link that stays inside is fine.
  std::filesystem::remove(ws.file(".tarvik.md"));
  writeTestFile(ws.file("docs/rules.md"), "Use tabs.");
  // This relative link resolves to a file beneath the workspace, so the file is read normally.
  std::filesystem::create_symlink("docs/rules.md", ws.file(".tarvik.md"));
  EXPECT_NE(SystemPrompt("build", ws.path()).find("# Project Instructions\nUse tabs."),
            std::string::npos);
}

}  // namespace
}  // namespace tarvik::engine::prompt
