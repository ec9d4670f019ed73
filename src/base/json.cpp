// JSON writer and reader helpers.
#include "base/json.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

}  // namespace

void AppendString(std::string& out, std::string_view s, StringOptions opts) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // start of the pending run of bytes that need no escaping
  size_t i = 0;
  // Appends the pending run [start, upto); each escape is preceded by a flush so the order of the
  // output is kept.
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' &&
                   !(opts.escapeHTML && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          appendUnicodeEscape(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = DecodeRune(s, i, rune);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two are escaped whether or not escapeHTML is set.
    if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      appendUnicodeEscape(out, rune);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Non-finite values become null. Nonzero magnitudes below 1e-6 or at least 1e21 use the shortest
// scientific form; everything else is written in plain notation from the same shortest digits.
void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, r.ptr - buf);
    // e-07 becomes e-7, as in the usual shortest JSON form.
    size_t n = t.size();
    // Only a negative exponent with a leading zero is shortened: "1.5e-07" becomes "1.5e-7", while
    // "1e+21" and "1e-10" stay as they are.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
    } else {
      out.append(t);
    }
    return;
  }
  // The shortest digits written out in plain notation. (to_chars' own fixed form
  // prints the exact binary value of large numbers: 12345678901234567168, not
  // 12345678901234567000.)
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  size_t e = t.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so that sign is skipped; a '-' is kept and parsed.
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);
  std::string_view mant = t.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Traces: 0.00123 is "1.23e-03", exp -3, giving "0." plus two zeros plus "123"; 1e20 is "1e+20",
  // giving "1" plus 20 zeros; 123.45 is "1.2345e+02", split after three digits into "123.45"; 0 is
  // "0e+00", giving "0".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

void Writer::newline() {
  out_ += '\n';
  // The indent depth is the number of open containers times `indent_`.
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

// A value that follows Key is placed right after the colon with no comma. A top-level value gets
// no separator. Inside a container, every value after the first is preceded by a comma, and when
// indenting each one starts on a new line.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (indent_ > 0) newline();
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true});
  return *this;
}

Writer& Writer::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // A container with no values closes on the same line, giving "{}" or "[]"; otherwise, when
  // indenting, the bracket goes on its own line at the outer depth.
  if (!empty && indent_ > 0) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k, opts_);
  // The space after the colon appears only in indented output.
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s, opts_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Number(double v) {
  beforeValue();
  AppendNumber(out_, v);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is inserted as given, with no check that it is valid JSON; only the comma and indent
// handling applies.
Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_ += encoded;
  return *this;
}

// Writes a parsed value recursively through the same calls. uint64 is written here directly
// because Int takes int64. With sortKeys, object members are ordered by byte-wise key comparison
// through pointers, so nothing is copied; without it they keep the object's own order.
Writer& Writer::Value(const boost::json::value& v, bool sortKeys) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Null();
    case boost::json::kind::bool_:
      return Bool(v.get_bool());
    case boost::json::kind::int64:
      return Int(v.get_int64());
    case boost::json::kind::uint64: {
      beforeValue();
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out_.append(buf, r.ptr);
      return *this;
    }
    case boost::json::kind::double_:
      return Number(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return String(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array())
        Value(e, sortKeys);
      return EndArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      BeginObject();
      if (sortKeys) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj)
          members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
          return std::string_view(a->key()) < std::string_view(b->key());
        });
        for (auto* kv : members) {
          Key(kv->key());
          Value(kv->value(), sortKeys);
        }
      } else {
        for (const auto& kv : obj) {
          Key(kv.key());
          Value(kv.value(), sortKeys);
        }
      }
      return EndObject();
    }
  }
  return *this;
}

namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  // Allows nesting up to 10000 levels and accepts strings containing invalid UTF-8 instead of
  // rejecting them.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// The value of the \uXXXX escape at `i`, or -1 when there is none.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  for (size_t i = text.find('\\'); i < text.size(); i = text.find('\\', i)) {
    int unit = escapedUnit(text, i);
    if (unit < 0) {
      i += 2;  // another escape; a malformed one is left for the parser to report
    } else if (unit >= 0xD800 && unit < 0xE000) {
      int next = escapedUnit(text, i + 6);
      if (unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
        i += 12;
        continue;
      }
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 6;
    }
  }
  return out;
}

namespace {

// `rewritten` lives until the function returns, so `text` may view it while the parser reads.
// write_some reports how much text it used; with `whole` set, only spaces, tabs and line breaks
// may follow the value, while ParseFirst ignores any trailing text.
Result<boost::json::value> parse(std::string_view text, bool whole) {
  std::optional<std::string> rewritten = ReplaceLoneSurrogates(text);
  if (rewritten) text = *rewritten;
  boost::json::parser p({}, parseOptions());
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  if (ec) return Fail("invalid JSON: " + ec.message());
  if (whole) {
    for (size_t i = used; i < text.size(); ++i) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return Fail("invalid JSON: invalid character after top-level value");
      }
    }
  }
  return p.release();
}

Status assign(const Field& f, const boost::json::value& v) {
  // A null leaves the target unchanged.
  if (v.is_null()) return {};
  if (auto* str = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return Fail(TypeError(f.name, v.kind(), "string"));
    **str = std::string(v.get_string());
    return {};
  }
  if (auto* num = std::get_if<int64_t*>(&f.target)) {
    if (v.is_int64()) {
      **num = v.get_int64();
      return {};
    }
    // An integer arrives as uint64 only when it is too large for int64, so that case is reported
    // as out of range; doubles fall through to the type error.
    if (v.is_uint64()) return Fail("json: number out of range for field " + std::string(f.name));
    return Fail(TypeError(f.name, v.kind(), "int64"));
  }
  auto* out = std::get<std::vector<std::string>*>(f.target);
  if (!v.is_array()) return Fail(TypeError(f.name, v.kind(), "[]string"));
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(TypeError(f.name, e.kind(), "string"));
    list.emplace_back(e.get_string());
  }
  *out = std::move(list);
  return {};
}

}  // namespace

// Gives messages such as "json: cannot unmarshal string into field id of type int64".
Error UnmarshalError(boost::json::kind got, std::string_view into) {
  std::string t = "json: cannot unmarshal ";
  t += KindName(got);
  t += " into ";
  t += into;
  return Error::New(std::move(t));
}

Error TypeError(std::string_view field, boost::json::kind got, std::string_view want) {
  std::string into = "field ";
  into += field;
  into += " of type ";
  into += want;
  return UnmarshalError(got, into);
}

const char* KindName(boost::json::kind k) {
  switch (k) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Compares names without regard to letter case and keeps scanning, so the last matching member
// wins.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (EqualFold(std::string_view(kv.key()), name)) found = &kv.value();
  }
  return found;
}

Result<boost::json::value> ParseWhole(std::string_view text) {
  return parse(text, true);
}
Result<boost::json::value> ParseFirst(std::string_view text) {
  return parse(text, false);
}

// A null value decodes to nothing. Keys that match no field are skipped. The first failing member
// stops decoding, and members before it have already been written.
Status Decode(const boost::json::value& v, std::span<const Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(UnmarshalError(v.kind(), "an object"));
  // Members are applied in document order; each goes to the field of the same name,
  // else to one whose name matches up to letter case.
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key());
    const Field* target = nullptr;
    for (const auto& f : fields) {
      // An exact match is preferred: with fields "id" and "ID", the key "ID" goes to "ID" even if
      // "id" comes first.
      if (f.name == key) {
        target = &f;
        break;
      }
    }
    if (!target) {
      for (const auto& f : fields) {
        if (EqualFold(f.name, key)) {
          target = &f;
          break;
        }
      }
    }
    if (!target) continue;
    if (auto st = assign(*target, kv.value()); !st) return st;
  }
  return {};
}

}  // namespace base::json
