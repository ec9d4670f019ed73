// JSON writing with the escaping rules of replies, the lease file and the log, and
// reading helpers with the decoding rules of license files and request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace base::json {

struct StringOptions {
  // <, > and & as \u003c, \u003e, \u0026 (replies and the lease file; not the log).
  bool escapeHTML = true;
};

// Appends `s` as a quoted JSON string. Invalid UTF-8 becomes U+FFFD; U+2028 and
// U+2029 are always escaped.
void AppendString(std::string& out, std::string_view s, StringOptions opts = {});
// Shortest decimal form of a number; whole numbers print without fraction (30, not 30.0).
void AppendNumber(std::string& out, double v);
void AppendInt(std::string& out, int64_t v);

// Streaming writer, compact (indent 0) or indented with `indent` spaces per level.
// Members come out in the order they are written; empty containers print as {} and [].
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0, StringOptions opts = {})
      : out_(out), indent_(indent), opts_(opts) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Number(double v);
  Writer& Bool(bool b);
  Writer& Null();
  // An already encoded compact value (re-indented is not attempted).
  Writer& Raw(std::string_view encoded);
  // Writes any Boost.JSON value; objects keep their member order unless `sortKeys`.
  Writer& Value(const boost::json::value& v, bool sortKeys = false);

  std::string& out() { return out_; }

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool isObject;
    bool empty = true;
  };
  std::string& out_;
  int indent_;
  StringOptions opts_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Parses exactly one JSON value; white space around it is allowed, anything else is an error.
Result<boost::json::value> ParseWhole(std::string_view text);
// Parses the first JSON value of `text` and ignores whatever follows it.
Result<boost::json::value> ParseFirst(std::string_view text);

// A \u escape of a UTF-16 surrogate that is not half of a valid pair reads as U+FFFD, as
// invalid UTF-8 does, instead of failing the whole input. The parser rejects such
// escapes, so each one is rewritten to \ufffd (same length) beforehand; nullopt when
// there is nothing to rewrite. The parse functions above do this themselves.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

// The JSON type name of a value kind ("string", "number", ...), for error texts.
const char* KindName(boost::json::kind k);
// "json: cannot unmarshal <kind> into <into>": a value of the wrong JSON type.
Error UnmarshalError(boost::json::kind got, std::string_view into);
// The same for a field: "... into field <field> of type <want>".
Error TypeError(std::string_view field, boost::json::kind got, std::string_view want);
// The member that a field called `name` takes: the last one whose name equals `name`
// up to letter case, as Decode assigns them in document order; null when there is none.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name);

// One member to decode and where its value goes.
struct Field {
  std::string_view name;
  std::variant<std::string*, int64_t*, std::vector<std::string>*> target;

  static Field Str(std::string_view n, std::string* t) { return {n, t}; }
  static Field Int(std::string_view n, int64_t* t) { return {n, t}; }
  static Field List(std::string_view n, std::vector<std::string>* t) { return {n, t}; }
};
// Field decoding with the rules shared by license files and request bodies:
// a member name matches exactly, else up to letter case; null leaves the field as it
// is; integer fields take integer literals within signed 64 bits only; a value of
// the wrong JSON type makes the whole input unreadable. The input must be an object
// or null (null decodes to all-empty fields).
Status Decode(const boost::json::value& v, std::span<const Field> fields);

}  // namespace base::json
