/*
 * Checks for a newer release. checkUpdate puts a deadline on the caller's context, then
 * fetchLatestVersion tries the version span on the product page and, when that yields nothing, the
 * site's JSON catalogue; both requests go through httpGetBody under that one context.
 * CompareVersions checks the version found against kAppVersion by splitting each on dots into
 * 64-bit numbers. Every outcome lands in an UpdateInfo, whose latest version stays the current one
 * when the check fails.
 */
#include "tools/update.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cstdint>

#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "core/version.h"
#include "tools/media.h"

namespace tarvik {

namespace {

// kAppId names this app both in the product page query and in the catalogue's id match; kBodyLimit
// caps each response body at 2 MiB.
constexpr const char* kAppId = "tarvik-ai";
constexpr size_t kBodyLimit = 2097152;

Result<std::string> siteBase() {
  return serviceBase("update_site_url", "update site");
}

// A decimal integer with an optional sign, 64 bits wide; 0 when unreadable.
int64_t component(std::string_view s) {
  // from_chars accepts a '-' but not a '+', so one '+' is stripped by hand; a sign after it makes
  // the text unreadable: "+3" gives 3, "+-3" gives 0.
  s = trimView(s);
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text fails as well: "0-beta" gives 0, so "2.5.0-beta" equals "2.5.0".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::vector<int64_t> components(std::string_view v) {
  std::string_view t = trimView(v);
  // Only a lower-case "v" is dropped, so "V2.6" reads as 0.6 and is older than 2.5.
  if (t.starts_with('v')) t.remove_prefix(1);
  std::vector<int64_t> out;
  for (const auto& part : splitString(t, ".")) out.push_back(component(part));
  return out;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = components(a), y = components(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter list is padded with 0: "2.5" vs "2.5.0" compares 5 with 5, then 0 with 0, and
    // returns 0. Order is numeric, so 2.10.0 beats 2.9.9.
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

Result<std::string> httpGetBody(const Context& ctx, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvikAi/2.5"},
                 {"Accept", "text/html,application/json,*/*"}};
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(stream.error());
  int status = (*stream)->response().status;
  // Any status but 200, even another 2xx, is a failure.
  if (status != 200) return fail(fmt::format("GET {}: HTTP {}", url, status), ErrorKind::kHttp);
  return (*stream)->readAll(kBodyLimit);
}

std::string versionFromPage(const Context& ctx) {
  auto base = siteBase();
  if (!base) return "";
  auto body = httpGetBody(ctx, *base + "/app?id=" + kAppId);
  if (!body) return "";
  // Case-insensitive and spanning newlines: a span whose class list holds the whole word "version"
  // (not "versions"), then an optional "v" and spaces. The first such span wins, and only its
  // dotted digits are captured.
  static const RE2 re(
      R"re((?is)<span[^>]*\bclass\s*=\s*["'][^"']*\bversion\b[^"']*["'][^>]*>\s*v?\s*([0-9]+(?:\.[0-9]+)*))re");
  std::string version;
  if (!RE2::PartialMatch(*body, re, &version)) return "";
  return trim(version);
}

Result<std::string> versionFromAPI(const Context& ctx) {
  auto base = siteBase();
  if (!base) return fail(Error::wrap("update check", base.error()));
  auto body = httpGetBody(ctx, *base + "/api/content");
  if (!body) return fail(Error::wrap("update check", body.error()));
  auto j = parseJSON(*body);
  // A parse failure, a root that is not an object, or an "apps" that is present, non-null and not
  // an array all become one "bad catalogue" error; a missing or null "apps" reads as not found
  // instead.
  if (j && !j->is_object()) j = std::unexpected(Error("catalogue is not an object"));
  if (j) {
    if (auto apps = j->find("apps"); apps != j->end() && !apps->is_null() && !apps->is_array())
      j = std::unexpected(Error("\"apps\" is not a list"));
  }
  if (!j) return fail(Error::wrap("update check: bad catalogue", j.error()));
  auto apps = j->find("apps");
  if (apps != j->end() && apps->is_array()) {
    for (const Json& app : *apps) {
      // Ids match exactly, so "Tarvik-AI" is skipped. The first matching app decides, and a blank
      // version there fails rather than going on to later entries.
      if (!app.is_object() || jsonText(app, "id") != kAppId) continue;
      std::string v = trim(jsonText(app, "version"));
      if (v.empty())
        return fail(fmt::format("update check: no version listed for {}", quote(kAppId)));
      return v;
    }
  }
  return fail(fmt::format("update check: {} not found in catalogue", quote(kAppId)),
              ErrorKind::kNotFound);
}

Result<std::string> fetchLatestVersion(const Context& ctx) {
  // Page failures are silent; only the catalogue's error reaches the caller.
  if (auto v = versionFromPage(ctx); !v.empty()) return v;
  return versionFromAPI(ctx);
}

UpdateInfo checkUpdate(const Context& parent) {
  // The check's own deadline holds under a caller's context too (a request
  // of the local API has none).
  Context ctx = Context::withTimeout(parent, kUpdateCheckDeadline);
  UpdateInfo info;
  info.currentVersion = kAppVersion;
  info.latestVersion = kAppVersion;
  // The page link is set whenever the site base resolves, even if the check then fails.
  if (auto base = siteBase()) info.url = *base + "/app?id=" + kAppId;
  auto latest = fetchLatestVersion(ctx);
  if (!latest) {
    info.error = latest.error().message();
    return info;
  }
  info.latestVersion = *latest;
  // latestVersion still holds the current version on failure, so updateNeeded stays false there.
  info.updateNeeded = CompareVersions(*latest, kAppVersion) > 0;
  return info;
}

UpdateInfo CheckUpdate() {
  return checkUpdate(Context::background());
}

}  // namespace tarvik
