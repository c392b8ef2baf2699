// The update check: finds the latest published version on the maker's site
// (product page first, then the app catalogue) and compares it with ours.
// Safe to call from several threads; nothing is cached.
//
// Deployment settings (see README): "update_site_url", the site's base
// address; "update_check_seconds", the whole check's deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "records/records.h"

namespace tarvik {

inline constexpr std::chrono::seconds kUpdateCheckDeadline{12};

// "update_check_seconds", else kUpdateCheckDeadline.
std::chrono::milliseconds updateCheckDeadline();

// Never fails as a call: problems end up in UpdateInfo::error. The whole
// check has updateCheckDeadline() (12 seconds unless set).
UpdateInfo CheckUpdate();
// The same under a caller's context: cancelling it ends the check early,
// and the check's deadline holds whatever deadline it has.
UpdateInfo checkUpdate(const Context& ctx);

// The page version when the product page shows one, else the catalogue's.
Result<std::string> fetchLatestVersion(const Context& ctx);
// The version in the product page's version span, or "" on any failure.
std::string versionFromPage(const Context& ctx);
// The version the app catalogue lists for this app.
Result<std::string> versionFromAPI(const Context& ctx);
// GET with the browser-like user agent; only status 200 is a body.
Result<std::string> httpGetBody(const Context& ctx, const std::string& url);

// 1 when a is newer, -1 when b is newer, 0 when equal. A leading "v" is
// ignored; missing or unreadable components count as 0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace tarvik
