// Parts of the program kept in shared libraries beside the binary (the
// window, the PDF renderer) and loaded on first use, so a start that never
// needs them does not load their libraries. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// Where modules are looked up: $TARVIK_MODULE_DIR when set (tests run from
// their own folders), else the folder of the running binary.
std::string moduleDirectory();

// Loads the module `fileName` (kept until the process ends) and returns its
// symbol `entry`. `what` names the module in error texts ("the window module").
Result<void*> loadModuleEntry(std::string_view fileName, const char* entry, std::string_view what);
// The same for a module at `path`.
Result<void*> loadModuleEntryAt(const std::string& path, const char* entry, std::string_view what);

}  // namespace tarvik
