// GET /v1/identity: what a client needs to check a signed grant on its own: the server's
// key, the vendor keys it trusts and the signed license files it has loaded.
#include "api/server.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace api {

void Server::handleIdentity(const http::Request&, http::Response& w) {
  std::string body;
  base::json::Writer out(body);
  out.BeginObject().Key("verification").Bool(Verification != nullptr);
  if (Verification) {
    const license::Verification& v = *Verification;
    out.Key("built_in_keys")
        .Bool(v.BuiltIn())
        .Key("server_kid")
        .String(v.ServerKid())
        .Key("public_key")
        .String(v.ServerKey().Public().ToPem())
        .Key("vendor_kids")
        .BeginArray();
    for (const auto& key : v.VendorKeys())
      out.String(key.Kid());
    out.EndArray().Key("licenses").BeginArray();
    // Each file as stored: it was read as one JSON object when it was loaded.
    for (const auto& text : v.Current()->licenseTexts)
      out.Raw(base::TrimSpace(text));
    out.EndArray();
  }
  out.EndObject();
  writeJSON(w, 200, std::move(body));
}

}  // namespace api
