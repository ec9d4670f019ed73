// Whether a browser sent a request on behalf of a page of another site.
#pragma once

#include "http/message.hpp"

namespace http {

// True when the request carries a browser's sign that a page of another site made it:
// `Sec-Fetch-Site` "cross-site" or "same-site", or an `Origin` other than the one the
// request was sent to (its scheme and `Host`; a TLS-terminating proxy may name the scheme
// in `X-Forwarded-Proto`). Requests without these headers (command-line clients,
// scripts) are never taken for cross-site.
bool FromAnotherSite(const Request& r);

}  // namespace http
