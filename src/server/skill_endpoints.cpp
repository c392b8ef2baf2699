// /api/skills, /api/skills/save and /api/skills/delete.
#include "core/text.h"
#include "server/endpoints.h"
#include "skills/library.h"

namespace tarvik {

namespace {

// Lists the skills for the workspace named in the query; bodies are dropped unless the query has
// body=1 exactly, so a value such as "true" leaves them out.
ApiResponse listSkills(const ApiRequest& req) {
  std::string workspace = verifyWorkspace(req.queryValue("workspace"));
  bool withBody = req.queryValue("body") == "1";
  Json list = Json::array();
  // Each skill is taken by value, so clearing its body changes only what goes into the response.
  for (auto s : skills::ListSkills(workspace)) {
    if (!withBody) s.body.clear();
    list.push_back(skills::toJson(s));
  }
  Json paths = Json::array();
  for (auto& p : skills::SearchPaths(workspace)) paths.push_back(p.folder);
  // The tests show bundledInstalled true once the built-ins are written into the user folder, and
  // false when that folder cannot be made.
  return writeJSON(200, jsonMap({{"skills", list},
                                 {"workspace", workspace},
                                 {"bundledInstalled", skills::bundleMaterializedOnce()},
                                 {"searchPaths", paths}}));
}

ApiResponse saveSkill(const ApiRequest& req) {
  std::string slug, body;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("slug", slug);
        f.get("body", body);
      }))
    return jsonError(400, "invalid body");
  // A missing body field leaves body empty, so it gets this error rather than "invalid body".
  if (isBlank(body)) return jsonError(400, "a skill needs content");
  // An empty workspace is passed, so save and delete act only on the user's skills folder; slug
  // checks happen in the library, and its message is returned as the 400 error.
  if (auto st = skills::SaveSkill("", slug, body); !st) return jsonError(400, st.error().message());
  return writeJSON(200, jsonMap({{"ok", true}}));
}

ApiResponse deleteSkill(const ApiRequest& req) {
  std::string slug;
  if (!readBodyFields(req, [&](JsonFields& f) { f.get("slug", slug); }))
    return jsonError(400, "invalid body");
  if (auto st = skills::DeleteSkill("", slug); !st) return jsonError(400, st.error().message());
  return writeJSON(200, jsonMap({{"ok", true}}));
}

}  // namespace

// The routes accept any method, and the handlers tell requests apart only by their query and body.
void registerSkillEndpoints(Router& router, const ApiServices&) {
  router.add("/api/skills", listSkills);
  router.add("/api/skills/save", saveSkill);
  router.add("/api/skills/delete", deleteSkill);
}

}  // namespace tarvik
