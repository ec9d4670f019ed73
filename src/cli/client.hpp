// The client side shared by the client commands and the smoke test: one request per
// call, errors for transport failures and error statuses, replies printed re-indented.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.hpp"
#include "base/flags.hpp"

namespace cli {

// A request body of text members; std::map keeps them in ascending name order.
using Payload = std::map<std::string, std::string>;

// The reply as one JSON value whose numbers are all doubles, each correctly rounded from
// its text; nothing when it is not one JSON value.
std::optional<boost::json::value> parseNumbersAsDoubles(std::string_view input);
// GET or POST (the payload's compact JSON, or {} without one, as application/json, with
// X-API-Key when `adminKey` is not empty) through a list of servers: `servers` is one URL
// or a comma-separated list of URLs, tried in order, each with its trailing slashes
// dropped and `path` appended. A server that cannot be reached, or answers 503, passes
// the request on to the next; the last one's answer stands: the reply body for a status
// below 400, else "server returned %d: %s".
base::Result<std::string> getFromServers(const std::string& servers, std::string_view path);
base::Result<std::string> postToServers(const std::string& servers, std::string_view path,
                                        const std::optional<Payload>& payload,
                                        const std::string& adminKey);
// The URLs of such a list, without trailing slashes; empty entries are skipped.
std::vector<std::string> splitServers(std::string_view servers);

// The payload as compact JSON with HTML-safe escapes.
std::string encodePayload(const Payload& payload);
// The deepest nesting of arrays and objects that printJSON re-indents.
inline constexpr std::size_t kMaxPrintDepth = 1000;

// `body` re-indented by two spaces with sorted members and numbers in their shortest
// form; nothing when it is not one JSON value (or holds a number no double can hold, or
// nests deeper than kMaxPrintDepth).
std::optional<std::string> reindentJSON(std::string_view body);
// Writes the re-indented body, or the body as it came, and a line end.
void printJSON(std::string_view body, std::ostream& out);
void printJSON(std::string_view body);

// A decoded JSON value in the default text form of messages: numbers as a double's
// shortest %g form (3, 2.5, 1e+06), texts unchanged, lists as [a b], objects as
// map[k:v] with sorted keys, and "<nil>" for null or a missing value (nullptr).
std::string valueText(const boost::json::value* v);
// A double in that form.
std::string floatText(double v);

// `server` without its trailing slashes.
std::string trimTrailingSlashes(std::string server);
// The status URL of one product, its name percent-encoded as one path segment.
std::string productStatusURL(const std::string& base, std::string_view product);

// The exit status for a flag parse that ends a command (help, or a malformed command
// line), or -1 to go on.
int flagExit(base::FlagSet::Outcome outcome);

// The default of every client's -server flag.
inline constexpr const char* kDefaultServer = "http://localhost:8848";

// The --server flag of every client command, and its --ca-file for a private CA.
void serverFlag(base::FlagSet& fs, std::string* server);

}  // namespace cli
