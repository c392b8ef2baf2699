// The page bundle embedded into the binary at build time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tarvik {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view data;
};

// Every embedded file; empty when the program was built without a bundle.
const std::vector<EmbeddedFile>& embeddedPageFiles();

struct PageAsset {
  std::string_view data;
  std::string_view contentType;
};

// The file served for a page path ("/" is "/index.html"). Without a bundle,
// "/" answers a small placeholder page.
std::optional<PageAsset> findPageAsset(std::string_view path);

}  // namespace tarvik
