// Model request failures as typed errors whose messages are already written
// for the user, and the two questions the bridge asks of any turn error:
// its user text (DescribeError) and its short kind (KindOf).
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"

namespace tarvik::engine::providers {

// Each detail keeps the message written for the user, which stays the same
// however the error is wrapped later.

// The provider answered with an unwanted status.
struct HTTPError : ErrorDetail {
  int status = 0;
  std::string message;
};
// The model could not be reached; kind is "network" or "timeout".
struct TransportError : ErrorDetail {
  std::string kind;
  std::string message;
};
// The provider reports exhausted credits or budget.
struct CreditError : ErrorDetail {
  int status = 0;
  std::string message;
};
// The provider has no channel for the requested model.
struct ModelError : ErrorDetail {
  std::string message;
};
// The model answered nothing at all.
struct EmptyResponseError : ErrorDetail {};

Error makeHTTPError(int status, std::string message);
Error makeTransportError(std::string kind, std::string message, const Error& cause);
Error makeCreditError(int status, std::string message);
Error makeModelError(std::string message);
// "provider returned an empty response".
Error emptyResponseError();

// A transport failure of a model request: cancellations stay as they are;
// anything else becomes a TransportError ("timeout" or "network") whose cause
// is the original error.
Error classifyTransportError(const Context& ctx, const Error& err);

// The error for a response with status 300 or above. `body` is the start of
// the response body (only its first 2048 bytes are looked at).
Error providerError(int status, std::string_view statusLine, std::string_view body,
                    std::string_view model);
inline Error providerError(const HttpResponse& resp, std::string_view model) {
  return providerError(resp.status, resp.statusLine, resp.body, model);
}

// A failure the provider reported inside a stream that began with 200 (an
// "error" chunk or event): classified like a status error, its reason kept.
Error streamError(std::string_view type, std::string_view message, std::string_view model);

bool looksLikeMissingModel(int status, std::string_view text);
bool looksLikeCreditExhausted(int status, std::string_view text);

// The user-facing text of any turn error ("" for none).
std::string DescribeError(const Error* err);
// "none", "canceled", "timeout", "network", "credits", "unknown_model",
// "rate_limited", "server", "rejected" or "other".
std::string KindOf(const Error* err);

}  // namespace tarvik::engine::providers
