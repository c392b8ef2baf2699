/*
 * Implements the shared helpers of the transport-neutral API: query and header lookup, JSON and
 * error answers, body decoding under the size limit, workspace folder checks and server-sent
 * events. Endpoints decode with readBody or readBodyFields, then answer through writeJSON or
 * jsonError.
 */
#include "server/api_types.h"

#include <filesystem>

#include "core/text.h"

namespace tarvik {

std::string ApiRequest::queryValue(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? "" : it->second;
}

std::string ApiRequest::header(std::string_view name) const {
  // Header names match regardless of ASCII case; the first match in iteration order wins.
  for (auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return "";
}

ApiResponse writeJSON(int status, const Json& value) {
  ApiResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.body = encodeJSON(value) + "\n";
  return r;
}

ApiResponse jsonError(int status, std::string_view message) {
  Json j = Json::object();
  j["error"] = std::string(message);
  return writeJSON(status, j);
}

Result<Json> readBody(const ApiRequest& req) {
  if (req.bodyTooLarge) return fail("body over the 8 MiB limit", ErrorKind::kTooLarge);
  std::string_view body = req.body;
  // Only the first kMaxBodyBytes (8 << 20) bytes reach the parser.
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  if (body.empty()) return fail("empty body", ErrorKind::kInvalid);
  return parseJSON(body);
}

bool readBodyFields(const ApiRequest& req, const std::function<void(JsonFields&)>& read) {
  auto body = readBody(req);
  if (!body) return false;
  JsonFields f(*body);
  read(f);
  // True only when every field read inside `read` had the expected type.
  return f.status().has_value();
}

std::string verifyWorkspace(std::string_view folder) {
  std::string f = trim(folder);
  if (f.empty()) return "";
  std::error_code ec;
  auto abs = std::filesystem::absolute(f, ec);
  if (ec) return "";
  // A missing path or a plain file both yield "".
  if (!std::filesystem::is_directory(abs, ec)) return "";
  // Clean form: "/w/proj/" and "/w/proj/." name the same folder as "/w/proj".
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool writeSSE(StreamSink& sink, std::string_view event, const Json& value) {
  std::string data;
  try {
    data = encodeJSON(value);
  } catch (...) {
    data.clear();
  }
  std::string out = "event: " + std::string(event) + "\ndata: " + data + "\n\n";
  return sink.write(out);
}

}  // namespace tarvik
