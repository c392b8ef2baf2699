// tarvik-http.so: libcurl behind the table of http_module.h. Nothing of the
// program is called from here.
#include "core/http_module.h"

namespace {

// The designated initialisers must follow the field order of HttpModuleApi. Each slot points
// straight at libcurl's own function, so the table adds no wrappers, and version lets a loader
// refuse a table of another layout.
const tarvik::HttpModuleApi kApi{
    .version = tarvik::kHttpModuleVersion,
    .global_init = curl_global_init,
    .free = curl_free,
    .share_init = curl_share_init,
    .share_setopt = curl_share_setopt,
    .url = curl_url,
    .url_cleanup = curl_url_cleanup,
    .url_set = curl_url_set,
    .url_get = curl_url_get,
    .url_strerror = curl_url_strerror,
    .easy_init = curl_easy_init,
    .easy_cleanup = curl_easy_cleanup,
    .easy_reset = curl_easy_reset,
    .easy_setopt = curl_easy_setopt,
    .easy_getinfo = curl_easy_getinfo,
    .easy_strerror = curl_easy_strerror,
    .multi_init = curl_multi_init,
    .multi_cleanup = curl_multi_cleanup,
    .multi_add_handle = curl_multi_add_handle,
    .multi_remove_handle = curl_multi_remove_handle,
    .multi_perform = curl_multi_perform,
    .multi_info_read = curl_multi_info_read,
    .multi_poll = curl_multi_poll,
    .multi_wakeup = curl_multi_wakeup,
    .multi_strerror = curl_multi_strerror,
    .slist_append = curl_slist_append,
    .slist_free_all = curl_slist_free_all,
};

}  // namespace

// The one exported entry, found by the name in kHttpModuleEntry; default visibility keeps it
// exported. It returns a static table that stays valid while the library stays loaded.
extern "C" __attribute__((visibility("default"))) const tarvik::HttpModuleApi* tarvik_http_api() {
  return &kApi;
}
