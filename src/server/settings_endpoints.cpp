// /api/settings: the page's settings kept by the program (settings.json
// through the settings store, the custom model's key in the credential
// store), and /api/folders: a folder browser for serve mode, where the
// window's folder chooser is missing.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "chat/settings.h"
#include "core/appdir.h"
#include "core/confined_fs.h"
#include "core/text.h"
#include "server/custom_model_key.h"
#include "server/endpoints.h"

namespace tarvik {

namespace {

// Page preferences the settings record has no field for.
constexpr std::string_view kPageKey = "page";

ApiResponse settingsAnswer(SettingsService& store, CredentialStore* secrets) {
  Json record = toJson(store.Load());
  record.erase("models");  // the built-in table; the page lists tiers through /api/models
  StoredModelKey key = secrets ? customModelKey(*secrets) : StoredModelKey{};
  Json customKey = jsonMap({{"baseUrl", key.key.empty() ? "" : key.baseUrl},
                            {"set", !key.key.empty()},
                            {"tail", maskedSecret(key.key)}});
  return writeJSON(
      200,
      jsonMap({{"customKey", customKey}, {"page", store.Extra(kPageKey)}, {"settings", record}}));
}

// Why a workspace folder cannot be used, or "" when it can.
std::string folderProblem(const std::string& folder) {
  if (isBlank(folder)) return "";
  std::string f = trim(folder);
  std::error_code ec;
  auto st = std::filesystem::status(f, ec);
  if (!std::filesystem::exists(st)) return "workspace folder does not exist: " + f;
  if (!std::filesystem::is_directory(st)) return "workspace folder is not a folder: " + f;
  return "";
}

ApiResponse saveSettings(const ApiRequest& req, SettingsService& store, CredentialStore* secrets) {
  auto body = readBody(req);
  if (!body || !body->is_object()) return jsonError(400, "invalid body");
  const Json& b = *body;
  auto patch = b.find("settings");
  if (patch != b.end() && !patch->is_null() && !patch->is_object())
    return jsonError(400, "invalid body: \"settings\" is not an object");
  auto page = b.find("page");
  if (page != b.end() && !page->is_null() && !page->is_object())
    return jsonError(400, "invalid body: \"page\" is not an object");
  auto key = b.find("customKey");
  if (key != b.end() && !key->is_string())
    return jsonError(400, "invalid body: \"customKey\" is not a text");
  if (key != b.end() && !secrets) return jsonError(400, "no credential store for the key");

  // Checked before anything is written: a refused folder changes nothing.
  if (patch != b.end() && patch->is_object()) {
    if (auto f = patch->find("folderName"); f != patch->end() && f->is_string())
      if (std::string problem = folderProblem(f->get<std::string>()); !problem.empty())
        return jsonError(400, problem);
  }
  if (patch != b.end() && patch->is_object()) {
    if (auto merged = store.Merge(encodeJSON(*patch)); !merged)
      return jsonError(500, "cannot save settings: " + merged.error().message());
  }
  if (page != b.end()) {
    if (auto st = store.SaveExtra(kPageKey, *page); !st)
      return jsonError(500, "cannot save settings: " + st.error().message());
  }
  if (key != b.end()) {
    std::string k = trim(key->get<std::string>());
    // The key belongs to the base URL the page holds with it.
    Json pageNow = page != b.end() ? *page : store.Extra(kPageKey);
    std::string url;
    if (pageNow.is_object())
      if (auto cm = pageNow.find("customModel"); cm != pageNow.end() && cm->is_object())
        url = jsonText(*cm, "baseUrl");
    auto st = k.empty() ? eraseCustomModelKey(*secrets) : storeCustomModelKey(*secrets, k, url);
    if (!st) return jsonError(500, "cannot store the key: " + st.error().message());
  }
  return settingsAnswer(store, secrets);
}

// The folders inside one folder below the home folder: names only, hidden
// ones left out, links followed only where they stay below home.
// A folder the page named, as a path relative to the home folder.
struct HomeFolder {
  std::optional<ConfinedRoot> root;
  std::filesystem::path home;
  std::string rel;
};

Result<HomeFolder> homeFolderOf(std::string_view askedText) {
  std::string home = homeFolder();
  if (home.empty()) return fail("no home folder", ErrorKind::kInvalid);
  auto root = ConfinedRoot::open(home);
  if (!root)
    return fail("cannot read the home folder: " + root.error().message(), ErrorKind::kInvalid);
  HomeFolder out;
  out.root.emplace(std::move(*root));
  out.home = std::filesystem::path(home).lexically_normal();
  std::string asked = trim(askedText);
  std::filesystem::path p =
      asked.empty() ? out.home : std::filesystem::path(asked).lexically_normal();
  if (p.is_relative()) p = (out.home / p).lexically_normal();
  out.rel = p.lexically_relative(out.home).generic_string();
  if (out.rel.empty() || out.rel == ".." || out.rel.starts_with("../"))
    return fail("folder is outside the home folder: " + p.string(), ErrorKind::kEscape);
  if (out.rel == ".") out.rel.clear();
  while (!out.rel.empty() && out.rel.back() == '/') out.rel.pop_back();
  return out;
}

// Makes a new folder for the folder browser: one plain name inside a
// folder below home.
ApiResponse makeFolder(const ApiRequest& req) {
  auto body = parseJSON(req.body);
  if (!body || !body->is_object()) return jsonError(400, "invalid body");
  std::string name = trim(jsonText(*body, "name"));
  if (name.empty()) return jsonError(400, "the new folder needs a name");
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return jsonError(400, "a folder name cannot contain / or \\, or be . or ..");
  if (name.starts_with("."))
    return jsonError(400, "a folder name starting with a dot would be hidden");
  auto where = homeFolderOf(jsonText(*body, "path"));
  if (!where) return jsonError(400, where.error().message());
  std::string rel = where->rel.empty() ? name : where->rel + "/" + name;
  std::string shown = (where->home / rel).string();
  if (where->root->lstat(rel))
    return jsonError(409, "a file or folder with that name exists: " + shown);
  if (auto st = where->root->makeDirs(rel, 0755); !st)
    return jsonError(400, "cannot make folder " + shown + ": " + st.error().message());
  return writeJSON(200, jsonMap({{"path", shown}}));
}

ApiResponse listFolders(const ApiRequest& req) {
  if (req.method == "POST") return makeFolder(req);
  auto where = homeFolderOf(req.queryValue("path"));
  if (!where) return jsonError(400, where.error().message());
  auto& root = where->root;
  std::filesystem::path homePath = where->home;
  std::string rel = where->rel;

  auto entries = root->list(rel);
  std::string shown = rel.empty() ? homePath.string() : (homePath / rel).string();
  if (!entries) {
    const Error& e = entries.error();
    if (e.is(ErrorKind::kEscape))
      return jsonError(400, "folder is outside the home folder: " + shown);
    if (e.is(ErrorKind::kNotFound)) return jsonError(404, "folder not found: " + shown);
    return jsonError(400, "cannot read folder " + shown + ": " + e.message());
  }
  Json folders = Json::array();
  for (auto& ent : *entries) {
    if (ent.name.starts_with(".")) continue;
    bool dir = ent.isDir;
    if (!dir) {
      // A link counts when its target is a folder below home; stat refuses
      // one that leads out.
      std::string child = rel.empty() ? ent.name : rel + "/" + ent.name;
      auto lst = root->lstat(child);
      if (lst && S_ISLNK(lst->st_mode)) {
        auto st = root->stat(child);
        dir = st && S_ISDIR(st->st_mode);
      }
    }
    if (dir) folders.push_back(ent.name);
  }
  std::string parent;
  if (!rel.empty()) {
    auto up = std::filesystem::path(rel).parent_path();
    parent = up.empty() ? homePath.string() : (homePath / up).string();
  }
  return writeJSON(200, jsonMap({{"folders", folders},
                                 {"home", homePath.string()},
                                 {"parent", parent},
                                 {"path", shown}}));
}

}  // namespace

void registerSettingsEndpoints(Router& router, const ApiServices& services) {
  if (SettingsService* store = services.settings) {
    CredentialStore* secrets = services.secrets;
    router.add("/api/settings", [store, secrets](const ApiRequest& r) {
      if (r.method == "GET") return settingsAnswer(*store, secrets);
      if (r.method == "POST") return saveSettings(r, *store, secrets);
      return jsonError(405, "method not allowed");
    });
  }
  router.add("/api/folders", listFolders);
}

}  // namespace tarvik
