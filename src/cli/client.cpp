// Requests and reply printing of the command-line client.
#include "cli/client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "cli/http_client.hpp"

namespace cli {

namespace {

base::Result<std::string> replyBody(base::Result<HTTPResponse> res) {
  if (!res) return std::unexpected(res.error());
  if (res->status >= 400) {
    return base::Fail("server returned " + std::to_string(res->status) + ": " + res->body);
  }
  return std::move(res->body);
}

// Each byte that starts no valid UTF-8 sequence becomes U+FFFD, as the reader of the
// reply stores it.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t n = base::DecodeRune(s, i, rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Builds the reply as a reader that holds every number as a double sees it: each
// number is read from its text, correctly rounded (integers too), and a number beyond
// a double's range makes the body unreadable. Duplicate members: the last one wins.
// The member names are the ones Boost.JSON's parser asks of a handler.
// NOLINTBEGIN(readability-identifier-naming)
class DoubleValueBuilder {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    stack_.push_back({boost::json::array(), {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) {
    stack_.push_back({boost::json::object(), {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    add(boost::json::string(validUTF8(text_)));
    text_.clear();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = validUTF8(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, error_code&) {
    add(b);
    return true;
  }
  bool on_null(error_code&) {
    add(nullptr);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  boost::json::value root;

 private:
  struct Frame {
    boost::json::value container;
    std::string key;
  };

  bool number(string_view s, error_code& ec) {
    text_.append(s.data(), s.size());
    double d = 0;
    auto r = std::from_chars(text_.data(), text_.data() + text_.size(), d);
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(text_.c_str(), nullptr);
    text_.clear();
    if (!std::isfinite(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    add(d);
    return true;
  }

  void add(boost::json::value v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (auto& top = stack_.back(); top.container.is_array()) {
      top.container.get_array().push_back(std::move(v));
    } else {
      top.container.get_object().insert_or_assign(top.key, std::move(v));
    }
  }

  bool close() {
    boost::json::value v = std::move(stack_.back().container);
    stack_.pop_back();
    add(std::move(v));
    return true;
  }

  std::vector<Frame> stack_;
  std::string text_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace

std::optional<boost::json::value> parseNumbersAsDoubles(std::string_view input) {
  // Half a surrogate pair without its partner reads as U+FFFD rather than leaving the
  // whole reply unformatted.
  std::optional<std::string> mended = base::json::ReplaceLoneSurrogates(input);
  const std::string_view body = mended ? std::string_view(*mended) : input;
  boost::json::parse_options opt;
  // Deeper nesting is printed as it came: indenting it would multiply its size.
  opt.max_depth = kMaxPrintDepth;
  opt.allow_invalid_utf8 = true;  // written back with U+FFFD in their place
  boost::json::basic_parser<DoubleValueBuilder> p(opt);
  boost::system::error_code ec;
  size_t used = p.write_some(false, body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  for (size_t i = used; i < body.size(); ++i) {
    char c = body[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  return std::move(p.handler().root);
}

namespace {

HTTPRequest postRequest(const std::optional<Payload>& payload, const std::string& adminKey) {
  HTTPRequest req;
  req.method = "POST";
  req.body = payload ? encodePayload(*payload) : "{}";
  req.headers.emplace_back("Content-Type", "application/json");
  if (!adminKey.empty()) req.headers.emplace_back("X-API-Key", adminKey);
  return req;
}

// Sends `req` to each server of the list in turn until one is reached and does not
// answer 503 (its lease store unreachable); the last attempt's outcome stands.
base::Result<HTTPResponse> sendToServers(const std::string& servers, std::string_view path,
                                         const HTTPRequest& req) {
  std::vector<std::string> list = splitServers(servers);
  if (list.empty()) list.emplace_back();
  base::Result<HTTPResponse> res = base::Fail("no server");
  for (const auto& base : list) {
    HTTPRequest attempt = req;
    attempt.url = base;
    attempt.url += path;
    res = SendRequest(std::move(attempt));
    if (res && res->status != 503) break;
  }
  return res;
}

}  // namespace

base::Result<std::string> getFromServers(const std::string& servers, std::string_view path) {
  HTTPRequest req;
  req.method = "GET";
  return replyBody(sendToServers(servers, path, req));
}

base::Result<std::string> postToServers(const std::string& servers, std::string_view path,
                                        const std::optional<Payload>& payload,
                                        const std::string& adminKey) {
  return replyBody(sendToServers(servers, path, postRequest(payload, adminKey)));
}

std::vector<std::string> splitServers(std::string_view servers) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = servers.find(',');
    std::string one = trimTrailingSlashes(std::string(servers.substr(0, comma)));
    if (!one.empty()) out.push_back(std::move(one));
    if (comma == std::string_view::npos) break;
    servers.remove_prefix(comma + 1);
  }
  return out;
}

std::string encodePayload(const Payload& payload) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : payload)
    w.Key(k).String(v);
  w.EndObject();
  return out;
}

std::optional<std::string> reindentJSON(std::string_view body) {
  auto v = parseNumbersAsDoubles(body);
  if (!v) return std::nullopt;
  std::string out;
  base::json::Writer(out, 2).Value(*v, /*sortKeys=*/true);
  return out;
}

void printJSON(std::string_view body, std::ostream& out) {
  if (auto text = reindentJSON(body)) {
    out << *text << "\n";
  } else {
    out << body << "\n";
  }
  out.flush();
}

void printJSON(std::string_view body) {
  printJSON(body, std::cout);
}

std::string floatText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  auto e = s.find('e');
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // The shortest form switches to an exponent below 1e-4 and from 1e6 on.
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string valueText(const boost::json::value* v) {
  if (v == nullptr) return "<nil>";
  switch (v->kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return floatText(static_cast<double>(v->get_int64()));
    case boost::json::kind::uint64:
      return floatText(static_cast<double>(v->get_uint64()));
    case boost::json::kind::double_:
      return floatText(v->get_double());
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& e : v->get_array()) {
        if (out.size() > 1) out += ' ';
        out += valueText(&e);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v->get_object())
        members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::string_view(members[i]->key());
        out += ':';
        out += valueText(&members[i]->value());
      }
      return out + "]";
    }
  }
  return "";
}

// Every command strips the trailing slashes of the server URL, not only checkout: with
// them a path beginning with two slashes would reach the dashboard's catch-all route
// (GET) or a 405 (POST) instead of the endpoint.
// A comma-separated list of URLs is tried in order (getFromServers, postToServers); the
// help text stays the one operators know.
void serverFlag(base::FlagSet& fs, std::string* server) {
  fs.String("server", server, kDefaultServer, "license server URL");
  fs.String("ca-file", &TrustedCAFile(), "",
            "PEM file of a CA trusted for an https server's certificate, besides the system's");
  // The flag lists of the client commands stay the ones operators know; --ca-file is
  // documented with HTTPS in the README.
  fs.Hide("ca-file");
}

std::string trimTrailingSlashes(std::string server) {
  while (!server.empty() && server.back() == '/')
    server.pop_back();
  return server;
}

std::string productStatusURL(const std::string& base, std::string_view product) {
  std::string segment;
  if (product == "." || product == "..") {
    // Dot segments would be read as path steps; encoded they stay a name.
    for (size_t i = 0; i < product.size(); ++i)
      segment += "%2E";
  } else {
    segment = boost::urls::encode(product, boost::urls::pchars);
  }
  return base + "/v1/status/" + segment;
}

}  // namespace cli
