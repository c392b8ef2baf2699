/*
 * Tests for git branch lookup before and after the first commit, and for the exact error text
 * outside a repository. They also check that InRepository finds a ".git" folder or file in the
 * folder or above it, and that an already-expired deadline ends a git run.
 */
#include "engine/gitx/gitx.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_env.h"

namespace tarvik::engine::gitx {
namespace {

TEST(Gitx, BranchOfARepositoryAndErrorsOutsideOne) {
  fakes::TempDir repo;
  Context ctx;
  auto init = gitx::Run(ctx, repo.path(), {"init", "-q", "-b", "feature/x"});
  ASSERT_TRUE(init) << init.error().message();
  // A repository without commits has no branch to name yet.
  EXPECT_FALSE(Branch(ctx, repo.path()));
  // The -c options give the commit an author, so the test does not depend on the machine's git
  // settings.
  ASSERT_TRUE(gitx::Run(
      ctx, repo.path(),
      {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"}));
  auto branch = Branch(ctx, repo.path());
  ASSERT_TRUE(branch) << branch.error().message();
  EXPECT_EQ(*branch, "feature/x");

  fakes::TempDir plain;
  auto none = Branch(ctx, plain.path());
  ASSERT_FALSE(none);
  // git exits with status 128 here, and its trimmed output follows the prefix.
  EXPECT_TRUE(
      none.error().message().starts_with("git rev-parse --abbrev-ref HEAD: exit status 128: "))
      << none.error().message();
  EXPECT_NE(none.error().message().find("not a git repository"), std::string::npos);
}

// Only where git could answer is it asked: a ".git" in the folder or above.
TEST(Gitx, RepositoriesAreFoundWithoutStartingGit) {
  fakes::TempDir plain;
  EXPECT_FALSE(InRepository(plain.path()));
  std::filesystem::create_directories(plain.file("a/b"));
  std::filesystem::create_directories(plain.file("a/.git"));
  EXPECT_TRUE(InRepository(plain.file("a")));
  EXPECT_TRUE(InRepository(plain.file("a/b")));
  // A worktree's ".git" is a file.
  fakes::writeTestFile(plain.file("w/.git"), "gitdir: elsewhere\n");
  EXPECT_TRUE(InRepository(plain.file("w")));
  // The ".git" entries sit in subfolders, not in plain itself or above it, so plain is still
  // outside any repository.
  EXPECT_FALSE(InRepository(plain.path()));
}

TEST(Gitx, ADeadlineEndsGit) {
  fakes::TempDir repo;
  // A zero timeout makes the context end at once, so the run fails and its error still carries the
  // "git status: " prefix.
  Context ended = Context::withTimeout(Context(), std::chrono::milliseconds(0));
  auto r = gitx::Run(ended, repo.path(), {"status"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git status: ")) << r.error().message();
}

}  // namespace
}  // namespace tarvik::engine::gitx
