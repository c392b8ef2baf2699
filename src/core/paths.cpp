/*
 * Holds the path helpers. cleanPath works on text alone and absolutePath prepends the working
 * folder before cleaning. realLocation walks an absolute path one element at a time and puts the
 * elements of each symbolic link's target back into its queue. checkArgumentTexts walks a tool
 * call's JSON recursively and refuses NUL bytes outside the free-text keys.
 */
#include "core/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace tarvik {

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

}  // namespace

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    // Example: in "a/../../b" the first ".." pops "a" and the second is kept, giving "../b"; in
    // "/../b" the ".." is dropped at the root, giving "/b".
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> absolutePath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd))
    return fail(Error::io(std::string("getwd: ") + std::strerror(errno)));
  return cleanPath(std::string(cwd) + "/" + std::string(p));
}

Result<std::string> realLocation(const std::string& path) {
  std::deque<std::string> todo;
  for (auto& e : splitString(path, "/")) {
    if (!e.empty()) todo.push_back(std::move(e));
  }
  std::string cur;  // "" stands for "/"
  int hops = 0;
  while (!todo.empty()) {
    std::string e = std::move(todo.front());
    todo.pop_front();
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // ".." removes the last element already resolved, and any link in it has by then been
      // replaced by its target, so it climbs out of the real folder rather than the link's name;
      // from "/a" or "" the result is "", the root.
      cur.erase(cur.rfind('/') == std::string::npos ? 0 : cur.rfind('/'));
      continue;
    }
    std::string next = cur + "/" + e;
    struct stat st;
    // A missing element or anything that is not a link is appended as is, so the part of a path
    // that does not exist yet passes through unresolved.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++hops > 40) return fail(Error::io("too many levels of symbolic links: " + path));
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return fail(osError("readlink", next, errno));
    target.resize(static_cast<size_t>(n));
    // An absolute target restarts from the root, while a relative one resolves against the link's
    // folder, which cur still holds. The target's elements are pushed to the front in reverse, so
    // they are handled in order before whatever followed the link.
    if (!target.empty() && target[0] == '/') cur.clear();
    auto parts = splitString(target, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) todo.push_front(std::move(*it));
    }
  }
  return cur.empty() ? "/" : cur;
}

bool isWithin(std::string_view root, std::string_view p) {
  if (p == root) return true;
  if (!p.starts_with(root)) return false;
  // Example: root "/a" holds "/a/b" but not "/ab"; root "/" ends with the separator, so it holds
  // every absolute path.
  return root.ends_with('/') || (p.size() > root.size() && p[root.size()] == '/');
}

namespace {

// Contents written as given, byte for byte: a NUL there is data.
bool isFreeText(std::string_view key) {
  return key == "content" || key == "old_str" || key == "new_str" || key == "text" || key == "code";
}

Status checkTexts(const Json& v, std::string_view key) {
  if (v.is_string()) {
    if (isFreeText(key)) return {};
    const auto& s = v.get_ref<const std::string&>();
    if (s.find('\0') == std::string::npos) return {};
    return fail(Error::invalid(
        fmt::format("invalid argument \"{}\" (holds a NUL byte): {}", key, quote(s))));
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto st = checkTexts(it.value(), it.key()); !st) return st;
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (auto st = checkTexts(item, key); !st) return st;
  }
  return {};
}

}  // namespace

Status checkArgumentTexts(const Json& args) {
  return checkTexts(args, "");
}

}  // namespace tarvik
