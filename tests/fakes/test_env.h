// Test isolation: a fresh temporary folder used as $XDG_CONFIG_HOME (so the
// application data folder is private to the test) and helpers to set and
// restore environment variables.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::fakes {

// Writes a file whole, creating missing parent folders.
void writeTestFile(const std::string& path, std::string_view data);
// A file's whole content ("" when it cannot be read).
std::string readTestFile(const std::string& path);

// Makes a new empty temporary folder; removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets environment variables for its lifetime and restores the old values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A private application data folder: $XDG_CONFIG_HOME points at a temporary
// folder and every deployment setting variable in the environment is cleared.
class IsolatedAppDir {
 public:
  IsolatedAppDir();
  std::string appDir() const { return home_.path() + "/TarvikAi"; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir home_;
  ScopedEnv env_;
};

// Swaps `<root>/<name>` between a real folder and a symbolic link to
// `outside` as fast as it can on its own thread (renameat2 RENAME_EXCHANGE),
// to race code that checks a path and then uses it. The real folder is the
// state on destruction.
class LinkSwapper {
 public:
  LinkSwapper(const std::string& root, const std::string& name, const std::string& outside);
  ~LinkSwapper();
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;
  long swaps() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvik::fakes
