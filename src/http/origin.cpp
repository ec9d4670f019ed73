// Cross-site detection from the headers browsers add to every request they send.
#include "http/origin.hpp"

#include <string>

#include "base/strings.hpp"

namespace http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "scheme://host[:port]" in lower case, without the scheme's default port, the form in
// which browsers send `Origin`.
std::string canonicalOrigin(std::string_view scheme, std::string_view host) {
  std::string s = lower(scheme);
  std::string h = lower(host);
  std::string_view defaultPort = s == "https" ? ":443" : s == "http" ? ":80" : "";
  if (!defaultPort.empty() && h.ends_with(defaultPort)) h.resize(h.size() - defaultPort.size());
  return s + "://" + h;
}

}  // namespace

bool FromAnotherSite(const Request& r) {
  std::string_view site = base::TrimSpace(r.Header("Sec-Fetch-Site"));
  if (base::EqualFold(site, "cross-site") || base::EqualFold(site, "same-site")) return true;
  std::string_view origin = base::TrimSpace(r.Header("Origin"));
  if (origin.empty()) return false;
  // An opaque origin ("null": a sandboxed frame, a local file) belongs to no site of ours.
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;
  std::string_view host = base::TrimSpace(r.Header("Host"));
  if (host.empty()) return true;
  std::string got = canonicalOrigin(origin.substr(0, sep), origin.substr(sep + 3));
  if (got == canonicalOrigin(r.secure ? "https" : "http", host)) return false;
  // Behind a proxy that ends TLS the browser's scheme is the proxy's. A page of another
  // site cannot add this header to a browser's request without a preflight, which this
  // server never grants.
  std::string_view forwarded = base::TrimSpace(r.Header("X-Forwarded-Proto"));
  return forwarded.empty() || got != canonicalOrigin(forwarded, host);
}

}  // namespace http
