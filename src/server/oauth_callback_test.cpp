#include "server/oauth_callback.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/http_client.h"

namespace tarvik {
namespace {

HttpResponse get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(40);
  auto resp = httpFetch(Context(), req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  return resp ? *resp : HttpResponse{};
}

std::unique_ptr<OAuthCallback> listening() {
  auto cb = OAuthCallback::listen();
  EXPECT_TRUE(cb);
  return cb ? std::move(*cb) : nullptr;
}

TEST(OAuthCallback, ListensOnLoopbackOnly) {
  auto cb = listening();
  ASSERT_TRUE(cb);
  EXPECT_TRUE(cb->redirectUri().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(cb->redirectUri().ends_with("/callback"));
}

// A return with another state, with none, or before any sign-in waits is
// refused, and the sign-in keeps waiting for the right one.
TEST(OAuthCallback, RefusesAnotherStateAndKeepsWaiting) {
  auto cb = listening();
  ASSERT_TRUE(cb);
  std::string base = cb->redirectUri();
  EXPECT_EQ(get(base + "?code=c&state=early").status, 400);  // nothing expected yet
  cb->expect("s-123");
  for (std::string q : {"?code=c&state=s-124", "?code=c", "?code=c&state=", "?state=S-123"}) {
    auto r = get(base + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_NE(r.body.find("not valid"), std::string::npos) << q;
  }
  auto nothing = cb->wait(Context(), std::chrono::milliseconds(50));
  EXPECT_FALSE(nothing);

  std::thread browser([&] {
    auto r = get(base + "?code=the-code&state=s-123");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Signed in"), std::string::npos);
    EXPECT_NE(r.body.find("signed in to docs"), std::string::npos);
  });
  auto back = cb->wait(Context(), std::chrono::seconds(30));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, base + "?code=the-code&state=s-123");
  cb->finish(true, "You are signed in to docs");
  browser.join();
}

// One use: the same return a second time (a reload, a replayed link) is
// refused, and the sign-in does not take it.
TEST(OAuthCallback, TakesOneReturnOnly) {
  auto cb = listening();
  ASSERT_TRUE(cb);
  cb->expect("st");
  std::string url = cb->redirectUri() + "?code=one&state=st";
  std::thread browser([&] { EXPECT_EQ(get(url).status, 200); });
  ASSERT_TRUE(cb->wait(Context(), std::chrono::seconds(30)));
  cb->finish(true, "done");
  browser.join();
  auto again = get(url);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("used already"), std::string::npos);
  EXPECT_FALSE(cb->wait(Context(), std::chrono::milliseconds(50)));
}

// A failed sign-in tells the browser why, as text, never as markup.
TEST(OAuthCallback, FailureIsShownEscaped) {
  auto cb = listening();
  ASSERT_TRUE(cb);
  cb->expect("st");
  std::thread browser([&] {
    auto r = get(cb->redirectUri() + "?code=x&state=st");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Sign-in failed"), std::string::npos);
    EXPECT_NE(r.body.find("refused &lt;script&gt;"), std::string::npos);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  });
  ASSERT_TRUE(cb->wait(Context(), std::chrono::seconds(30)));
  cb->finish(false, "refused <script>");
  browser.join();
}

// A browser still waiting when the sign-in is dropped gets an answer.
TEST(OAuthCallback, DroppedSignInAnswersTheBrowser) {
  auto cb = listening();
  ASSERT_TRUE(cb);
  cb->expect("st");
  std::string url = cb->redirectUri() + "?code=x&state=st";
  std::thread browser([&] { EXPECT_EQ(get(url).status, 400); });
  ASSERT_TRUE(cb->wait(Context(), std::chrono::seconds(30)));
  cb.reset();
  browser.join();
}

}  // namespace
}  // namespace tarvik
