/*
 * Builds typed model-request errors and classifies the provider's failures into them. Each maker
 * pairs an Error with a detail struct that holds the text meant for the user. providerError
 * (status and body) and streamError (an error event inside a stream) first compose that text, then
 * test it: a missing model comes first, exhausted credits second, and a plain HTTP error
 * otherwise. DescribeError and KindOf look the detail up with as<>, which also finds it through
 * Error::wrap, so the text and the kind survive later wrapping.
 */
#include "engine/providers/errors.h"

#include <array>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace tarvik::engine::providers {

namespace {

constexpr const char* kTimeoutText =
    "The model took too long to respond, so the request timed out. If this keeps happening the "
    "model or its "
    "connection may be overloaded — try again or switch provider/model.";
constexpr const char* kNetworkText =
    "Could not reach the model (network error). Check your connection and try again, or switch "
    "provider/model.";
constexpr const char* kEmptyResponse = "provider returned an empty response";

template <typename Detail>
Error withDetail(Error e, Detail d) {
  // The detail is stored as a shared const object, and as<Detail>() finds it again later.
  return e.withDetail(std::make_shared<const Detail>(std::move(d)));
}

bool containsAnyFold(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (containsFold(text, p)) return true;
  }
  return false;
}

// Cut to 300 bytes with the truncation mark, as tool results are.
std::string clipBody(std::string_view body) {
  constexpr size_t kMax = 300;
  // For example, a 5000-byte body becomes its first 300 bytes followed by "\n…[truncated]".
  if (body.size() <= kMax) return std::string(body);
  return std::string(truncateUTF8(body, kMax)) + "\n…[truncated]";
}

}  // namespace

Error makeHTTPError(int status, std::string message) {
  HTTPError d;
  d.status = status;
  // The message is copied into the detail before it is moved into the Error, so both hold the
  // text.
  d.message = message;
  return withDetail(Error(std::move(message), ErrorKind::kHttp), std::move(d));
}

Error makeTransportError(std::string kind, std::string message, const Error& cause) {
  TransportError d;
  d.kind = kind;
  d.message = message;
  // Any kind other than "timeout" gets the transport kind, and the original error stays reachable
  // as the cause.
  ErrorKind k = kind == "timeout" ? ErrorKind::kTimeout : ErrorKind::kTransport;
  return withDetail(Error::withCause(std::move(message), k, cause), std::move(d));
}

Error makeCreditError(int status, std::string message) {
  CreditError d;
  d.status = status;
  d.message = message;
  return withDetail(Error(std::move(message), ErrorKind::kHttp), std::move(d));
}

Error makeModelError(std::string message) {
  ModelError d;
  d.message = message;
  return withDetail(Error(std::move(message), ErrorKind::kHttp), std::move(d));
}

// KindOf has no case for this detail, so such an error reports "other".
Error emptyResponseError() {
  return withDetail(Error(kEmptyResponse), EmptyResponseError{});
}

namespace {

constexpr const char* kCreditAdvice =
    " The provider reports exhausted credits/budget — open /settings → “Reset usage window”, add "
    "your personal API "
    "key, or switch provider with /providers";

std::string missingModelText(std::string_view model) {
  return fmt::format(
      "The model \"{}\" is not available on this provider right now — pick another one with "
      "/models (or "
      "/providers). Nothing is wrong with your setup; this model simply has no channel upstream.",
      model);
}

}  // namespace

Error classifyTransportError(const Context& ctx, const Error& err) {
  // A cancellation, or any failure after the context was cancelled, is returned unchanged, so it
  // is not mistaken for a network fault.
  if (err.isCancelled() || (ctx.err() && ctx.err()->isCancelled())) return err;
  // Message text also counts as a timeout, for example "(Client.Timeout exceeded)", when the error
  // lacks the timeout kind.
  bool timedOut = err.isTimeout() || err.message().find("Client.Timeout") != std::string::npos ||
                  err.message().find("deadline exceeded") != std::string::npos;
  return makeTransportError(timedOut ? "timeout" : "network",
                            timedOut ? kTimeoutText : kNetworkText, err);
}

Error providerError(int status, std::string_view statusLine, std::string_view body,
                    std::string_view model) {
  // A phrase that starts past byte 2048 can neither appear in the text nor change the
  // classification.
  body = body.substr(0, 2048);
  std::string text;
  std::string message, type;
  if (auto parsed = parseJSON(body); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_object()) {
      message = jsonText(*it, "message");
      type = jsonText(*it, "type");
    }
  }
  if (!message.empty()) {
    // For example, "provider returned 400 Bad Request — invalid_request_error: bad tools"; an
    // empty type drops the "type: " part.
    text = fmt::format("provider returned {} — {}{}", statusLine, type.empty() ? "" : type + ": ",
                       message);
  } else {
    std::string trimmed = trim(body);
    // Without a JSON message, the trimmed raw body is shown, clipped to 300 bytes; an empty body
    // leaves only the status line.
    text = trimmed.empty()
               ? fmt::format("provider returned {}", statusLine)
               : fmt::format("provider returned {} — {}", statusLine, clipBody(trimmed));
  }
  // The missing-model check runs before the credits check, so a 402 whose text says "does not
  // exist" becomes a model error.
  if (looksLikeMissingModel(status, text)) return makeModelError(missingModelText(model));
  if (looksLikeCreditExhausted(status, text)) return makeCreditError(status, text + kCreditAdvice);
  return makeHTTPError(status, text);
}

Error streamError(std::string_view type, std::string_view message, std::string_view model) {
  std::string text = message.empty()
                         ? std::string("provider returned a stream error")
                         : fmt::format("provider returned {}{}",
                                       type.empty() ? "" : std::string(type) + ": ", message);
  if (looksLikeMissingModel(0, text)) return makeModelError(missingModelText(model));
  // No status says "credits" here, so the words must.
  if (looksLikeCreditExhausted(403, text)) return makeCreditError(0, text + kCreditAdvice);
  return makeHTTPError(0, text);
}

// The status is ignored; the phrases alone decide.
bool looksLikeMissingModel(int /*status*/, std::string_view text) {
  return containsAnyFold(text, {"model_not_found", "no available channel for model",
                                "does not exist", "unknown model"});
}

bool looksLikeCreditExhausted(int status, std::string_view text) {
  // A 402 is always credits, a 400 or 403 needs a billing word, and any other status, 429
  // included, never counts.
  if (status == 402) return true;
  if (status != 400 && status != 403) return false;
  return containsAnyFold(text, {"credit", "balance", "quota", "insufficient", "billing", "payment",
                                "subscription", "arrear"});
}

std::string DescribeError(const Error* err) {
  if (!err) return "";
  if (err->isCancelled()) return "request cancelled";
  if (auto* d = err->as<TransportError>()) return d->message;
  if (auto* d = err->as<CreditError>()) return d->message;
  if (auto* d = err->as<ModelError>()) return d->message;
  if (auto* d = err->as<HTTPError>()) return d->message;
  if (err->as<EmptyResponseError>()) return "The model returned an empty response. Try again.";
  // A raw transport or timeout error that never passed through classifyTransportError still gets
  // the network text.
  if (err->is(ErrorKind::kTransport) || err->is(ErrorKind::kTimeout)) return kNetworkText;
  return "Something went wrong while talking to the model. Please try again.";
}

std::string KindOf(const Error* err) {
  if (!err) return "none";
  if (err->isCancelled()) return "canceled";
  // The 429 check comes before the range checks. An HTTPError below 400, such as 302 or the 0 from
  // stream errors, falls through to "other".
  if (auto* t = err->as<TransportError>()) return t->kind == "timeout" ? "timeout" : "network";
  if (err->as<CreditError>()) return "credits";
  if (err->as<ModelError>()) return "unknown_model";
  if (auto* h = err->as<HTTPError>()) {
    if (h->status == 429) return "rate_limited";
    if (h->status >= 500) return "server";
    if (h->status >= 400) return "rejected";
  }
  return "other";
}

}  // namespace tarvik::engine::providers
