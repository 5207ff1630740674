/*
 * Builds check results: success and failed set Status to the fixed texts and copy the summary, and
 * objectOrEmpty turns a null metrics or details into an empty object; LogExcerpt stays unset.
 */
#include "jobs/result.h"

#include <utility>

namespace jobs {

namespace {

// Only null is replaced; an array or a number passes through unchanged.
Json objectOrEmpty(Json v) { return v.is_null() ? Json::object() : std::move(v); }

}  // namespace

ResultPayload success(std::string_view summary, Json metrics, Json details) {
  ResultPayload r;
  r.Status = kStatusSuccess;
  r.Summary = summary;
  r.Metrics = objectOrEmpty(std::move(metrics));
  r.Details = objectOrEmpty(std::move(details));
  return r;
}

ResultPayload failed(std::string_view tag, std::string_view summary, std::string_view reason, Json metrics,
                     Json details) {
  ResultPayload r;
  r.Status = kStatusFailed;
  r.ErrorTag = std::string(tag);
  r.Summary = summary;
  r.FailureReason = std::string(reason);
  r.Metrics = objectOrEmpty(std::move(metrics));
  r.Details = objectOrEmpty(std::move(details));
  return r;
}

}  // namespace jobs
