#pragma once

namespace tarvik {
// The program's version, shown by --version and compared by the update check.
inline constexpr const char* kAppVersion = "2.5.0";
}  // namespace tarvik
