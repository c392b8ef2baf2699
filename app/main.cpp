// Process entry: window mode (when a display and the window module exist) or
// serve mode for a browser. GTK and WebKit live in the window module, so
// nothing here loads them unless the window is opened.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/caps.h"
#include "bridge/runner.h"
#include "chat/chat_service.h"
#include "chat/openai_sign_in.h"
#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "core/credential_store.h"
#include "core/deployment.h"
#include "core/files.h"
#include "core/keyring.h"
#include "core/memory.h"
#include "core/version.h"
#include "deferred_tls_init.h"
#include "server/api.h"
#include "shell/browser.h"
#include "shell/callback_server.h"
#include "shell/serve_mode.h"
#include "shell/window.h"
#include "tools/dispatcher.h"

namespace {

constexpr const char* kHelp = R"(Tarvik Ai — a desktop AI assistant.

Usage:
  tarvik                       open the window (serve mode when there is no display)
  tarvik serve [--port N] [--open]
                               serve the page and the API on 127.0.0.1 for a browser
                               (port 0 or none: the last launch's port when it is free,
                               else a free one; --open starts the browser)
  tarvik --version             print the version
  tarvik --help                print this help

Configuration: settings.json and deployment.json in $XDG_CONFIG_HOME/TarvikAi
(else ~/.config/TarvikAi). Environment variables TARVIK_<KEY> override
deployment settings; TARVIK_TOKEN fixes the serve-mode token.
)";

struct Args {
  bool serve = false;
  bool open = false;
  int port = 0;
};

int usageError(const std::string& msg) {
  std::fprintf(stderr, "tarvik: %s\nRun 'tarvik --help' for usage.\n", msg.c_str());
  return 2;
}

// The long-lived services of the process.
struct App {
  tarvik::SettingsService settings{tarvik::FilePath("settings.json")};
  tarvik::ChatService chat{settings};
  // The keyring module is loaded only when a secret is first asked for.
  tarvik::CredentialStore secrets{tarvik::FilePath("credentials.json"), &tarvik::Keyring::system()};
  tarvik::CallbackServer signInCallbacks;
  tarvik::OpenAIOAuthService openaiOauth{secrets, tarvik::FilePath("openai-oauth.json"),
                                         signInCallbacks};
  tarvik::bridge::Runner agents{tarvik::bridge::capMemory()};
  tarvik::API api{tarvik::ApiServices{.settings = &settings,
                                      .catalog = &tarvik::modelCatalog(),
                                      .chat = &chat,
                                      .runner = &agents,
                                      .secrets = &secrets,
                                      .openaiOauth = &openaiOauth}};

  App() {
    chat.SetOpenAIOAuth(&openaiOauth);
    tarvik::RetryTiming timing;
    timing.headersTimeout = tarvik::deploymentSeconds(
        "chat_response_timeout_seconds",
        std::chrono::duration<double>(tarvik::kResponseHeadersTimeout).count());
    chat.setRetryTiming(timing);
  }
};

int runServe(App& app, const Args& args) {
  // Signals end the process through sigwait below, not through handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  tarvik::ServeOptions opts;
  opts.port = args.port;
  opts.token = tarvik::launchToken();
  // The catalogue refresh starts with the first request that carries the
  // token (the page's): nothing needs it before, and its first request loads
  // the HTTP module with TLS and the rest, which would compete with the start
  // for the cores.
  opts.api = [&app, refresh = std::make_shared<std::once_flag>()](const tarvik::ApiRequest& r) {
    std::call_once(*refresh, [] { tarvik::StartModelCatalogRefresh(); });
    return app.api.Handler(r);
  };
  // The browser keeps the page's storage per origin: the same port as last
  // time keeps it.
  const std::string portFile = tarvik::FilePath("serve-port");
  if (auto last = tarvik::readFile(portFile, 16)) opts.preferredPort = std::atoi(last->c_str());
  tarvik::LoopbackServer server(std::move(opts));
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "tarvik: %s\n", port.error().message().c_str());
    return 1;
  }
  (void)tarvik::writeFileAtomic(portFile, std::to_string(*port) + "\n", 0644);
  std::printf("Serving on %s\n", server.launchUrl().c_str());
  std::fflush(stdout);
  if (args.open) tarvik::openInBrowser(server.launchUrl());
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  // Nothing is cleaned up at exit; background tasks end with the process.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  tarvik::allowTlsInit();
  tarvik::configureAllocator();
  std::vector<std::string> a(argv + 1, argv + argc);
  Args args;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--help" || a[i] == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a[i] == "--version") {
      std::printf("%s\n", tarvik::kAppVersion);
      return 0;
    }
    if (a[i] == "serve" && i == 0) {
      args.serve = true;
    } else if (a[i] == "--open" && args.serve) {
      args.open = true;
    } else if (a[i] == "--port" && args.serve) {
      if (i + 1 >= a.size()) return usageError("--port needs a number");
      char* end = nullptr;
      long p = std::strtol(a[i + 1].c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usageError("invalid port: " + a[i + 1]);
      args.port = static_cast<int>(p);
      ++i;
    } else {
      return usageError("unknown argument: " + a[i]);
    }
  }

  // Leftovers of writes cut short by a kill (an old credential among them):
  // all of them when no other instance runs, else those older than any
  // write of that instance could be.
  bool alone = tarvik::claimFolder(tarvik::AppDir());
  (void)tarvik::removeStaleTempFiles(tarvik::AppDir(),
                                     alone ? std::chrono::minutes(0) : std::chrono::minutes(10));
  App app;
  tarvik::setVisionModelSource(tarvik::VisionModel);
  if (!args.serve && tarvik::displayPresent()) {
    auto status = tarvik::runWindow(
        tarvik::WindowOptions{[&app](const tarvik::ApiRequest& r) { return app.api.Handler(r); },
                              [] { tarvik::StartModelCatalogRefresh(); }});
    if (status) {
      // Turns may still be running on their own threads; nothing is cleaned
      // up at exit.
      std::fflush(stdout);
      std::_Exit(*status);
    }
    std::fprintf(stderr, "tarvik: no window (%s); serving for a browser instead\n",
                 status.error().message().c_str());
  }
  return runServe(app, args);
}
