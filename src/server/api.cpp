#include "server/api.h"

#include "server/endpoints.h"

namespace tarvik {

API::API(ApiServices services) : services_(services) {
  registerModelEndpoints(router_, services_);
  registerUtilityEndpoints(router_, services_);
}

API::~API() = default;

}  // namespace tarvik
