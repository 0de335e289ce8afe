#pragma once

#include "api/Request.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

/// Conditional and range handling of file answers: for a 200 answer to GET or HEAD that carries
/// validators (Last-Modified, ETag), If-Match and If-Unmodified-Since answer 412 when they fail,
/// If-None-Match and If-Modified-Since answer 304 when the client's copy is current, and, for an
/// answer that accepts ranges, one byte range (guarded by If-Range) answers 206 with that part
/// or 416 when it lies outside the body. Several ranges at once are answered with the whole body.
/// Every other answer is left as it is.
void ApplyConditionalRequest(const Request& request, Result& result);

}  // namespace aislewing::api
