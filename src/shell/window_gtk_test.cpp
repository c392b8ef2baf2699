// The window shell on a private X server: the window itself, the overlay the
// page-ready hook builds, the bound window methods and the API through the
// tarvik:// scheme. Skipped where Xvfb is not installed.
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_service.h"
#include "chat/settings.h"
#include "chat/tiers.h"
#include "child_process.h"
#include "core/json.h"
#include "core/process.h"
#include "server/api.h"
#include "server/credential_store.h"
#include "server/router.h"
#include "shell/window_shell.h"
#include "test_env.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 60s;

// One Xvfb and one GTK for the whole test program (GTK cannot be set up twice).
struct Display {
  std::optional<std::string> skipReason;
  Process xvfb;
  fakes::TempDir home;
};

Display* gDisplay = nullptr;

Display& display() {
  static Display* d = gDisplay = [] {
    auto* d = new Display;
    setenv("XDG_CACHE_HOME", d->home.file("cache").c_str(), 1);
    setenv("XDG_DATA_HOME", d->home.file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", d->home.file("config").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    std::string xvfb;
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (access((std::string(dir) + "/Xvfb").c_str(), X_OK) == 0)
        xvfb = std::string(dir) + "/Xvfb";
    if (xvfb.empty()) {
      d->skipReason =
          "Xvfb is not installed (Debian package xvfb); the window tests need an X server";
      return d;
    }
    ProcessOptions o;
    // -displayfd: Xvfb picks a free display and prints its number.
    o.argv = {xvfb,           "-displayfd", "1",   "-screen", "0",
              "1600x1000x24", "-nolisten",  "tcp", "-noreset"};
    o.stdoutMode = Stdio::kPipe;
    o.stderrMode = Stdio::kNull;
    auto p = Process::spawn(o);
    if (!p) {
      d->skipReason = "cannot start Xvfb: " + p.error().message();
      return d;
    }
    d->xvfb = std::move(*p);
    std::string number;
    auto deadline = Clock::now() + 30s;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd pfd{d->xvfb.stdoutFd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(d->xvfb.stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    if (number.find('\n') == std::string::npos) {
      d->skipReason = "Xvfb did not report a display";
      return d;
    }
    setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr)) d->skipReason = "GTK cannot open the Xvfb display";
    return d;
  }();
  return *d;
}

// Stops the X server when the test program ends.
class DisplayCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gDisplay && gDisplay->xvfb.started()) (void)gDisplay->xvfb.killTree();
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new DisplayCleanup);

std::string artefactPath(const std::string& name) {
  const char* dir = std::getenv("TARVIK_ARTEFACT_DIR");
  std::string d = dir && *dir ? dir : std::filesystem::temp_directory_path().string();
  std::filesystem::create_directories(d);
  return d + "/" + name;
}

// The text inside a JSON string answer.
std::string jsonText(const std::string& json) {
  auto j = parseJSON(json);
  if (!j || !j->is_string()) return "<not a string: " + json + ">";
  return j->get<std::string>();
}

class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display().skipReason) GTEST_SKIP() << *display().skipReason;
  }
  void TearDown() override {
    shell_.reset();
    // Let GTK finish the destruction before the next test builds a window.
    pumpMainLoopUntil([] { return false; }, 100ms);
  }

  // Opens the window on `router` and waits for the page-ready hook.
  void open(Router* router) {
    open([router](const ApiRequest& r) { return router->dispatch(r); });
  }
  void open(std::function<ApiResponse(const ApiRequest&)> api) {
    ShellOptions o;
    o.window.api = std::move(api);
    o.window.onStartup = [this] { ++startups_; };
    o.quit = [this] { ++quits_; };
    o.beginMove = [this](int button, int x, int y, uint32_t) { moves_.push_back({button, x, y}); };
    o.openUrl = [this](const std::string& url) {
      opened_.push_back(url);
      return openerWorks_;
    };
    auto s = WindowShell::create(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    shell_ = std::move(*s);
    shell_->start();
    ASSERT_TRUE(pumpMainLoopUntil([&] { return shell_->pageReadyRuns() >= 1; }, kTimeout))
        << "page never loaded";
  }

  std::string eval(const std::string& body) {
    auto r = shell_->evaluate(body, kTimeout);
    EXPECT_TRUE(r) << body << "\n-> " << (r ? "" : r.error().message());
    return r ? *r : "";
  }

  std::unique_ptr<WindowShell> shell_;
  int startups_ = 0;
  int quits_ = 0;
  std::vector<std::string> opened_;
  bool openerWorks_ = true;
  std::vector<std::array<int, 3>> moves_;  // button, x, y
};

GtkWidget* webViewOf(GtkWindow* w) {
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(w));
  return overlay ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
}

TEST_F(WindowShellTest, OpensFramelessAtItsSizeAndTakesAScreenshot) {
  Router router;
  open(&router);
  GtkWindow* w = shell_->gtkWindow();
  EXPECT_STREQ(gtk_window_get_title(w), "Tarvik Ai");
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_TRUE(gtk_window_get_resizable(w));
  int dw = 0, dh = 0;
  gtk_window_get_default_size(w, &dw, &dh);
  EXPECT_EQ(dw, 1280);
  EXPECT_EQ(dh, 820);
  ASSERT_TRUE(pumpMainLoopUntil(
      [&] {
        int cw = 0, ch = 0;
        gtk_window_get_size(w, &cw, &ch);
        return cw == 1280 && ch == 820;
      },
      kTimeout));
  EXPECT_EQ(startups_, 1);
  GdkRGBA bg{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(webViewOf(w)), &bg);
  auto byte = [](double c) { return int(c * 255 + 0.5); };
  std::array<int, 4> rgba{byte(bg.red), byte(bg.green), byte(bg.blue), byte(bg.alpha)};
  EXPECT_EQ(rgba, (std::array<int, 4>{18, 4, 6, 255}));

  // The page sits on the window's dark red, edge to edge.
  EXPECT_EQ(eval("return [window.innerWidth, window.innerHeight]"), "[1280,820]");
  eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))");
  pumpMainLoopUntil([] { return false; }, 500ms);
  std::string png = artefactPath("window.png");
  auto saved = shell_->saveScreenshot(png);
  ASSERT_TRUE(saved) << saved.error().message();
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(shot), 1280);
  EXPECT_EQ(gdk_pixbuf_get_height(shot), 820);
  g_object_unref(shot);

  // The minimum size: GTK refuses to make the window smaller than this.
  gtk_window_resize(w, 400, 300);
  pumpMainLoopUntil([] { return false; }, 300ms);
  int mw = 0, mh = 0;
  gtk_window_get_size(w, &mw, &mh);
  EXPECT_GE(mw, 980);
  EXPECT_GE(mh, 680);
}

// A chat page needs no cache of other pages, no back-forward cache and, where
// the CPU draws GL anyway, no compositing (it only costs memory there).
TEST_F(WindowShellTest, WebviewIsSetUpLeanForOneLocalPage) {
  Router router;
  open(&router);
  auto* view = WEBKIT_WEB_VIEW(webViewOf(shell_->gtkWindow()));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  EXPECT_FALSE(webkit_settings_get_enable_page_cache(settings));
  EXPECT_EQ(webkit_web_context_get_cache_model(webkit_web_view_get_context(view)),
            WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings) ==
                WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
            softwareRendering());
  // What the page never uses is off.
  EXPECT_FALSE(webkit_settings_get_enable_webgl(settings));
  EXPECT_FALSE(webkit_settings_get_enable_mediasource(settings));
  EXPECT_FALSE(webkit_settings_get_enable_html5_database(settings));
  EXPECT_FALSE(webkit_settings_get_enable_site_specific_quirks(settings));
  // What the page needs stays on: scripts, its stored settings, the
  // microphone of voice mode and the audio it plays back.
  EXPECT_TRUE(webkit_settings_get_enable_javascript(settings));
  EXPECT_TRUE(webkit_settings_get_enable_html5_local_storage(settings));
  EXPECT_TRUE(webkit_settings_get_enable_media_stream(settings));
  EXPECT_TRUE(webkit_settings_get_enable_media(settings));
  EXPECT_TRUE(webkit_settings_get_enable_webaudio(settings));

  fakes::ScopedEnv env;
  env.set("LIBGL_ALWAYS_SOFTWARE", "1");
  EXPECT_TRUE(softwareRendering());
}

TEST_F(WindowShellTest, PageReadyScriptTwiceLeavesOneOverlayWithItsButtonsAndDragRegions) {
  Router router;
  open(&router);
  shell_->runPageReadyScript();
  EXPECT_GE(shell_->pageReadyRuns(), 2);
  EXPECT_EQ(eval("return document.querySelectorAll('#win-controls').length"), "1");
  EXPECT_EQ(eval("return document.querySelectorAll('#win-controls-style').length"), "1");
  // A reload runs the hook again on the fresh page: still one overlay.
  int runs = shell_->pageReadyRuns();
  webkit_web_view_reload(WEBKIT_WEB_VIEW(webViewOf(shell_->gtkWindow())));
  ASSERT_TRUE(pumpMainLoopUntil([&] { return shell_->pageReadyRuns() > runs; }, kTimeout));
  shell_->runPageReadyScript();
  EXPECT_EQ(eval("return document.querySelectorAll('#win-controls').length"), "1");
  EXPECT_EQ(eval("return typeof window.tarvik.TznSelectFolder"), "\"function\"");
  EXPECT_EQ(eval("return [...document.querySelectorAll('#win-controls .titlebar-btn')]"
                 ".map(b => b.id + '|' + b.title)"),
            R"(["tb-min|Minimize","tb-max|Maximize","tb-close|Close"])");
  EXPECT_EQ(eval("const s = getComputedStyle(document.getElementById('win-controls'));"
                 "return [s.position, s.top, s.right, s.height, s.zIndex]"),
            R"(["fixed","0px","0px","48px","2147483647"])");
  EXPECT_EQ(eval("const b = getComputedStyle(document.getElementById('tb-close'));"
                 "return [b.width, b.height]"),
            R"(["46px","48px"])");

  // Drag marking: the header drags, its controls and the caption buttons do
  // not, and plain content inside the header inherits the drag.
  EXPECT_EQ(
      eval(R"(
    const h = document.createElement('header');
    h.innerHTML = '<span id="t-title">t</span><button id="t-btn"><b id="t-in">x</b></button>' +
                  '<a id="t-link" href="#">l</a><div class="icon-btn" id="t-cls">c</div>';
    document.body.prepend(h);
    const mark = (el) => getComputedStyle(el).getPropertyValue('--tarvik-drag').trim();
    const by = (id) => document.getElementById(id);
    return [mark(h), mark(by('t-title')), mark(by('t-btn')), mark(by('t-in')), mark(by('t-link')),
            mark(by('t-cls')), mark(by('win-controls')), getComputedStyle(h).paddingRight,
            getComputedStyle(document.body).overflow];
  )"),
      R"(["drag","drag","no-drag","no-drag","no-drag","no-drag","no-drag","138px","hidden"])");
}

TEST_F(WindowShellTest, BoundMethodsAnswerAsTheyShould) {
  Router router;
  open(&router);
  EXPECT_EQ(
      eval("return Object.keys(window.tarvik).sort()"),
      R"(["TznOpenURL","TznQuit","TznSelectFolder","TznWindowMinimise","TznWindowToggleMaximise"])");

  struct Case {
    std::string url;
    bool openerWorks;
    std::string answer;
    bool reachesOpener;
  };
  const Case cases[] = {
      {"", true, R"({"ok":false})", false},
      {"   ", true, R"({"ok":false})", false},
      {"https://example.com/a?b=c", true, R"({"ok":true})", true},
      {" http://example.com ", true, R"({"ok":true})", true},
      {"mailto:someone@example.com", true, R"({"ok":true})", true},
      {"file:///etc/passwd", true, R"({"ok":false})", false},
      {"javascript:alert(1)", true, R"({"ok":false})", false},
      {"https://example.com/", false, R"({"ok":false})", true},  // the opener could not start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("url '" + c.url + "'");
    opened_.clear();
    openerWorks_ = c.openerWorks;
    std::string answer =
        eval("return await window.tarvik.TznOpenURL(" + encodeJSON(Json(c.url)) + ")");
    EXPECT_EQ(jsonText(answer), c.answer);
    if (c.reachesOpener)
      EXPECT_EQ(opened_, std::vector<std::string>{c.url});
    else
      EXPECT_TRUE(opened_.empty());
  }

  // The window methods without a result resolve with nothing.
  EXPECT_EQ(eval("return typeof (await window.tarvik.TznWindowToggleMaximise())"), "\"undefined\"");
  EXPECT_EQ(eval("return typeof (await window.tarvik.TznWindowToggleMaximise())"), "\"undefined\"");
  EXPECT_EQ(eval("return typeof (await window.tarvik.TznWindowMinimise())"), "\"undefined\"");
  gtk_window_deiconify(shell_->gtkWindow());

  // Quit: answered, then the application is asked to end.
  EXPECT_EQ(eval("return typeof (await window.tarvik.TznQuit())"), "\"undefined\"");
  EXPECT_TRUE(pumpMainLoopUntil([&] { return quits_ == 1; }, kTimeout));
  // Closing the window asks the same.
  gtk_window_close(shell_->gtkWindow());
  EXPECT_TRUE(pumpMainLoopUntil([&] { return quits_ == 2; }, kTimeout));
}

// Feeds the webview a pointer event as if it came from the X server.
void sendPointer(GtkWidget* view, GdkEventType type, double x, double y, guint state) {
  GdkWindow* gw = gtk_widget_get_window(view);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  GdkEvent* ev = gdk_event_new(type);
  if (type == GDK_MOTION_NOTIFY) {
    ev->motion.window = GDK_WINDOW(g_object_ref(gw));
    ev->motion.x = x, ev->motion.y = y, ev->motion.x_root = ox + x, ev->motion.y_root = oy + y;
    ev->motion.state = state;
  } else {
    ev->button.window = GDK_WINDOW(g_object_ref(gw));
    ev->button.x = x, ev->button.y = y, ev->button.x_root = ox + x, ev->button.y_root = oy + y;
    ev->button.button = GDK_BUTTON_PRIMARY;
    ev->button.state = state;
  }
  gdk_event_set_device(
      ev, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw))));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

TEST_F(WindowShellTest, PressAndMoveOnADragRegionMovesTheWindowButNotOnAControl) {
  Router router;
  open(&router);
  GtkWidget* view = webViewOf(shell_->gtkWindow());
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(pumpMainLoopUntil([&] { return gtk_widget_get_mapped(view); }, kTimeout));
  std::string rect = eval(R"(
    const h = document.createElement('header');
    h.style.cssText = 'position:fixed;left:0;top:0;width:600px;height:40px;z-index:2147483646;background:#400';
    h.innerHTML = '<button id="t-nodrag" style="position:absolute;left:300px;top:5px;width:60px;height:30px">b</button>';
    document.body.appendChild(h);
    window.__downs = 0;
    window.addEventListener('mousedown', () => window.__downs++, true);
    const r = document.getElementById('t-nodrag').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  )");
  auto at = parseJSON(rect);
  ASSERT_TRUE(at && at->size() == 2) << rect;
  double bx = (*at)[0].get<double>(), by = (*at)[1].get<double>();
  auto downsSeen = [&](int n) {
    return pumpMainLoopUntil([&] { return eval("return window.__downs") == std::to_string(n); },
                             kTimeout);
  };

  // A press on a control inside the header: the page gets it, the window stays.
  sendPointer(view, GDK_BUTTON_PRESS, bx, by, 0);
  ASSERT_TRUE(downsSeen(1));
  for (int i = 1; i <= 5; ++i)
    sendPointer(view, GDK_MOTION_NOTIFY, bx + 20 * i, by + 10 * i, GDK_BUTTON1_MASK);
  sendPointer(view, GDK_BUTTON_RELEASE, bx + 100, by + 50, GDK_BUTTON1_MASK);
  pumpMainLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(moves_.empty());

  // A click (press and release) on the header, then moving: nothing.
  sendPointer(view, GDK_BUTTON_PRESS, 100, 20, 0);
  sendPointer(view, GDK_BUTTON_RELEASE, 100, 20, GDK_BUTTON1_MASK);
  ASSERT_TRUE(downsSeen(2));
  for (int i = 1; i <= 5; ++i) sendPointer(view, GDK_MOTION_NOTIFY, 100 + 20 * i, 20, 0);
  pumpMainLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(moves_.empty());

  // Press on the header and move while holding: the window manager takes over
  // from the point of the press. (Away from the last click, which would
  // otherwise make this the second click of a double click.)
  EXPECT_EQ(eval("return getComputedStyle(document.elementFromPoint(500, "
                 "20)).getPropertyValue('--tarvik-drag')"
                 ".trim()"),
            "\"drag\"");
  sendPointer(view, GDK_BUTTON_PRESS, 500, 20, 0);
  ASSERT_TRUE(downsSeen(3));
  int step = 0;
  ASSERT_TRUE(pumpMainLoopUntil(
      [&] {
        ++step;
        sendPointer(view, GDK_MOTION_NOTIFY, 500 + 3 * step, 20 + 2 * step, GDK_BUTTON1_MASK);
        return !moves_.empty();
      },
      kTimeout));
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
  ASSERT_EQ(moves_.size(), 1u);
  EXPECT_EQ(moves_[0], (std::array<int, 3>{1, ox + 500, oy + 20}));
  sendPointer(view, GDK_BUTTON_RELEASE, 550, 50, GDK_BUTTON1_MASK);
}

// The folder chooser GTK shows without a desktop portal.
GtkWidget* findChooser() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

TEST_F(WindowShellTest, SelectFolderShowsTheChooserAndAnswersItsChoice) {
  Router router;
  open(&router);
  fakes::TempDir dir;

  // Cancelled: the empty text. Two calls while it is open share its answer.
  eval(
      "window.__pick1 = window.tarvik.TznSelectFolder(); window.__pick2 = "
      "window.tarvik.TznSelectFolder();");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(pumpMainLoopUntil([&] { return (chooser = findChooser()) != nullptr; }, kTimeout));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Select Workspace Folder");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser)), nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(eval("return [await window.__pick1, await window.__pick2]"), R"(["",""])");
  ASSERT_TRUE(pumpMainLoopUntil([&] { return findChooser() == nullptr; }, kTimeout));

  // Chosen: the absolute path of the folder.
  eval("window.__pick3 = window.tarvik.TznSelectFolder();");
  ASSERT_TRUE(pumpMainLoopUntil([&] { return (chooser = findChooser()) != nullptr; }, kTimeout));
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.path().c_str());
  ASSERT_TRUE(pumpMainLoopUntil(
      [&] {
        gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        bool there = f && dir.path() == f;
        g_free(f);
        return there;
      },
      kTimeout));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(jsonText(eval("return await window.__pick3")), dir.path());
}

TEST_F(WindowShellTest, WebviewStorageFoldersAreTheOwnersAlone) {
  fakes::TempDir dir;
  std::filesystem::create_directories(dir.file("data"));
  std::filesystem::permissions(dir.file("data"), std::filesystem::perms(0755));
  ShellOptions o;
  o.dataDir = dir.file("data");
  o.cacheDir = dir.file("cache/web");
  auto s = WindowShell::create(std::move(o));
  ASSERT_TRUE(s) << s.error().message();
  for (const auto& d : {dir.file("data"), dir.file("cache/web")}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

// A route that holds its answer until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitOpen(const Context& ctx) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return open || ctx.done(); }) && open;
  }
};

TEST_F(WindowShellTest, ApiRequestsGoThroughTheSchemeToTheRouter) {
  Router router;
  router.add("/api/echo", [](const ApiRequest& r) {
    Json q = Json::object();
    for (auto& [k, v] : r.query) q[k].push_back(v);
    return writeJSON(200, Json{{"method", r.method},
                               {"path", r.path},
                               {"query", q},
                               {"header", r.header("X-Test")},
                               {"body", r.body}});
  });
  Gate slow;
  router.add("/api/slow", [&slow](const ApiRequest& r) {
    slow.entered = true;
    bool ok = slow.waitOpen(r.ctx);
    slow.finished = true;
    return writeJSON(200, Json{{"released", ok}});
  });
  Gate stream;
  router.add("/api/stream", [&stream](const ApiRequest&) {
    ApiResponse a;
    a.contentType = "text/event-stream";
    a.stream = [&stream](StreamSink& sink) {
      writeSSE(sink, "first", Json{{"n", 1}});
      stream.waitOpen(Context::background());
      writeSSE(sink, "second", Json{{"n", 2}});
    };
    return a;
  });
  open(&router);

  // An unknown path reaches the router and gets its JSON 404.
  EXPECT_EQ(
      eval(R"(
    const r = await fetch('/api/nope');
    return [r.status, r.headers.get('Content-Type'), await r.text()];
  )"),
      encodeJSON(Json::array({404, "application/json", "{\"error\":\"not found: /api/nope\"}\n"})));
  EXPECT_EQ(eval("const r = await fetch('/api/chat/'); return [r.status, (await r.json()).error]"),
            R"([404,"not found: /api/chat/"])");

  // Method, decoded query, headers and body of a POST arrive.
  std::string echoed = eval(R"(
    const r = await fetch('/api/echo?a=1&b=x%20y&a=2&c=p+q', {method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Test': 'yes'}, body: JSON.stringify({k: 'v'})});
    return [r.status, await r.json()];
  )");
  auto e = parseJSON(echoed);
  ASSERT_TRUE(e) << echoed;
  EXPECT_EQ((*e)[0], 200);
  EXPECT_EQ((*e)[1]["method"], "POST");
  EXPECT_EQ((*e)[1]["path"], "/api/echo");
  EXPECT_EQ(nlohmann::json::parse(encodeJSON((*e)[1]["query"])),
            nlohmann::json::parse(R"({"a":["1","2"],"b":["x y"],"c":["p q"]})"));
  EXPECT_EQ((*e)[1]["header"], "yes");
  EXPECT_EQ((*e)[1]["body"], R"({"k":"v"})");

  // A request that waits (a long poll) holds neither the page nor the GTK
  // thread: other requests are answered meanwhile.
  eval("window.__slow = fetch('/api/slow').then(r => r.json());");
  ASSERT_TRUE(pumpMainLoopUntil([&] { return slow.entered.load(); }, kTimeout));
  EXPECT_EQ(eval("return (await (await fetch('/api/echo?x=1')).json()).query.x"), R"(["1"])");
  EXPECT_FALSE(slow.finished.load());
  slow.release();
  EXPECT_EQ(eval("return await window.__slow"), R"({"released":true})");

  // A streamed answer arrives piece by piece.
  EXPECT_EQ(eval(R"(
    const r = await fetch('/api/stream');
    window.__reader = r.body.getReader();
    const first = await window.__reader.read();
    return [r.headers.get('Content-Type'), new TextDecoder().decode(first.value)];
  )"),
            R"(["text/event-stream","event: first\ndata: {\"n\":1}\n\n"])");
  stream.release();
  EXPECT_EQ(eval(R"(
    let text = '';
    for (;;) {
      const {done, value} = await window.__reader.read();
      if (done) return text;
      text += new TextDecoder().decode(value);
    }
  )"),
            R"("event: second\ndata: {\"n\":2}\n\n")");

  // Page files come from the bundle; a missing one is a plain 404 that never
  // reaches the router.
  EXPECT_EQ(eval("const r = await fetch('/'); return [r.status, r.headers.get('Content-Type')]"),
            R"([200,"text/html; charset=utf-8"])");
  EXPECT_EQ(eval("const r = await fetch('/no-such-file.js'); return [r.status, await r.text()]"),
            R"([404,"404 page not found\n"])");
}

// A page that aborts a streamed fetch (the voice panel closed) ends the
// request's context at once, while the stream is waiting and writes nothing.
TEST_F(WindowShellTest, AnAbortedStreamEndsTheRequestContext) {
  Router router;
  std::atomic<bool> waiting{false}, endedByAbort{false};
  router.add("/api/wait-stream", [&](const ApiRequest& r) {
    ApiResponse a;
    a.contentType = "text/event-stream";
    a.headers = {{"Cache-Control", "no-cache"}};
    a.stream = [&, ctx = r.ctx](StreamSink& sink) {
      writeSSE(sink, "first", Json{{"n", 1}});
      waiting = true;
      endedByAbort = !ctx.sleepFor(60s);
      waiting = false;
    };
    return a;
  });
  open(&router);
  EXPECT_EQ(eval(R"(
    window.__abort = new AbortController();
    const r = await fetch('/api/wait-stream', {signal: window.__abort.signal});
    window.__reader = r.body.getReader();
    const first = await window.__reader.read();
    return [r.headers.get('Cache-Control'), new TextDecoder().decode(first.value)];
  )"),
            R"(["no-cache","event: first\ndata: {\"n\":1}\n\n"])");
  ASSERT_TRUE(pumpMainLoopUntil([&] { return waiting.load(); }, kTimeout));
  eval("window.__abort.abort(); return true");
  ASSERT_TRUE(pumpMainLoopUntil([&] { return !waiting.load(); }, kTimeout));
  EXPECT_TRUE(endedByAbort.load());
}

// The settings the page keeps through the program: saved in the window (a
// POST with a JSON body through the tarvik:// scheme), they are there when
// the window is closed and opened again, with the page's own copy gone.
TEST_F(WindowShellTest, SettingsSavedInTheWindowAreLoadedAfterARestart) {
  fakes::TempDir data;
  struct Program {
    SettingsService settings;
    ModelCatalog catalog;
    ChatService chat{settings};
    CredentialStore secrets;
    API api;
    explicit Program(const fakes::TempDir& d)
        : settings(d.file("settings.json")),
          secrets(d.file("credentials.json")),
          api(ApiServices{
              .settings = &settings, .catalog = &catalog, .chat = &chat, .secrets = &secrets}) {}
  };
  // Waits in the page (the window's main loop runs meanwhile).
  const std::string until = R"(
    const until = async (f, what) => {
      for (const end = Date.now() + 30000; !f(); await new Promise((r) => setTimeout(r, 50)))
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    };
  )";

  auto program = std::make_unique<Program>(data);
  open([&program](const ApiRequest& r) { return program->api.Handler(r); });
  EXPECT_EQ(eval(until + R"(
    await until(() => document.querySelector('.composer textarea'), 'the page');
    const before = document.documentElement.dataset.theme;
    document.querySelector('.settings-btn').click();
    await until(() => document.querySelector('[data-theme-preview="ocean"]'), 'the settings');
    document.querySelector('[data-theme-preview="ocean"]').click();
    const fact = document.querySelector('.settings input[aria-label="Add a fact"]');
    fact.value = 'Prefers short answers';
    fact.dispatchEvent(new Event('input', { bubbles: true }));
    const add = () => document.querySelector('.settings .memory-row button[type="submit"]');
    await until(() => add() && !add().disabled, 'the Add button');
    add().click();
    await until(() => document.documentElement.dataset.theme === 'ocean', 'the theme');
    return before;
  )"),
            R"("tarvik")");
  // The page's save reached the program's store.
  ASSERT_TRUE(pumpMainLoopUntil(
      [&] {
        Settings st = program->settings.Load();
        std::string kept = fakes::readTestFile(data.file("settings.json"));
        return st.theme == "ocean" && kept.find("Prefers short answers") != std::string::npos;
      },
      kTimeout))
      << fakes::readTestFile(data.file("settings.json"));
  // Nothing left in the page's own storage to fall back on.
  eval("localStorage.clear(); return localStorage.length");

  shell_.reset();
  pumpMainLoopUntil([] { return false; }, 100ms);
  program = std::make_unique<Program>(data);
  open([&program](const ApiRequest& r) { return program->api.Handler(r); });
  std::string loaded = eval(until + R"(
    await until(() => document.documentElement.dataset.theme === 'ocean', 'the kept theme');
    const kept = await (await fetch('/api/settings')).json();
    return [document.documentElement.dataset.theme, kept.settings.theme, kept.page.memories];
  )");
  EXPECT_EQ(loaded, R"(["ocean","ocean",["Prefers short answers"]])");
}

// The program itself: on a display it loads the window module and opens the
// window (its web process starts), instead of serving.
TEST_F(WindowShellTest, TheProgramOpensItsWindowThroughTheModule) {
  fakes::TempDir home;
  fakes::ChildProcess proc({TARVIK_BIN},
                           {{"XDG_CONFIG_HOME", home.file("config")},
                            {"XDG_CACHE_HOME", home.file("cache")},
                            {"XDG_DATA_HOME", home.file("data")},
                            {"TARVIK_RELAY_BASE_URL", "http://127.0.0.1:9/relay/"},
                            {"TARVIK_UPSTREAM_BASE_URL", "http://127.0.0.1:9/v1"}},
                           /*withStderr=*/true);
  auto mapped = [&](const std::string& lib) {
    std::ifstream maps("/proc/" + std::to_string(proc.pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find(lib) != std::string::npos) return true;
    return false;
  };
  // (name, parent) of a process.
  auto stat = [](const std::string& pid) -> std::pair<std::string, int> {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {"", 0};
    return {text.substr(open + 1, close - open - 1), std::atoi(text.c_str() + close + 4)};
  };
  auto webProcessStarted = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string pid = e.path().filename().string();
      // Only the numbered entries are processes (/proc/net/stat is a folder).
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      auto [name, parent] = stat(pid);
      if (!name.starts_with("WebKitWebProces")) continue;
      // Its parent, or the sandbox's launcher in between.
      if (parent == proc.pid() || stat(std::to_string(parent)).second == proc.pid()) return true;
    }
    return false;
  };
  std::vector<std::string> output;
  auto deadline = Clock::now() + kTimeout;
  bool up = false;
  while (!up && Clock::now() < deadline) {
    if (std::string line = proc.readLine(200); !line.empty()) output.push_back(line);
    up = mapped("tarvik-window.so") && webProcessStarted();
  }
  EXPECT_TRUE(up) << "no window module or web process";
  EXPECT_TRUE(mapped("libwebkit2gtk"));
  for (auto& line : output) {
    EXPECT_EQ(line.find("Serving on"), std::string::npos) << line;
    EXPECT_EQ(line.find("no window"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarvik
