/*
 * Locates the module folder and opens a module with dlopen, turning a missing file, a load failure
 * and a missing symbol into errors of three different kinds. loadModuleEntry only joins the folder
 * and the file name, then hands off to loadModuleEntryAt.
 */
#include "core/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvik {

std::string moduleDirectory() {
  if (const char* dir = std::getenv("TARVIK_MODULE_DIR"); dir && *dir) return dir;
  std::string self(4096, '\0');
  // readlink returns a byte count and adds no terminating NUL, so the buffer is resized to n; a
  // failed readlink falls back to the working folder.
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return ".";
  self.resize(static_cast<size_t>(n));
  auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

Result<void*> loadModuleEntry(std::string_view fileName, const char* entry, std::string_view what) {
  return loadModuleEntryAt(moduleDirectory() + "/" + std::string(fileName), entry, what);
}

Result<void*> loadModuleEntryAt(const std::string& path, const char* entry, std::string_view what) {
  std::string name(what);
  if (::access(path.c_str(), F_OK) != 0)
    return fail(name + " " + path + " is missing", ErrorKind::kNotFound);
  // Never closed: what it returns may be used until the process ends, and
  // GLib, which two of them load, cannot be unloaded safely.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    const char* why = ::dlerror();
    return fail(name + " cannot be loaded: " + std::string(why ? why : path), ErrorKind::kIo);
  }
  void* symbol = ::dlsym(module, entry);
  if (!symbol) return fail(name + " " + path + " has no entry point", ErrorKind::kInvalid);
  return symbol;
}

}  // namespace tarvik
