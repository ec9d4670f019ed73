// A small HTML template engine with context-aware escaping, enough for the dashboard.
//
// Actions: {{Name}} writes a value, {{len Name}} the length of a list or text,
// {{if EXPR}} ... {{else}} ... {{end}}, {{range Name}} ... {{else}} ... {{end}}, where
// EXPR is Name, "not Name", "or A B ..." or "and A B ...". Inside a range the element's
// fields are looked up first, then the enclosing ones.
//
// Compiling checks every name against the shape of the data and works out where each
// value lands in the page: element text and quoted attribute values are escaped as
// HTML; URL attributes get their value percent-normalised as well; style attributes
// take integers only; values inside scripts, styles, comments, event-handler
// attributes, unquoted attributes or tags themselves are refused, as is a value at the
// very start of a URL attribute. Trusted markup is written as it is, in element text only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tmpl {

struct Value {
  enum class Kind { Text, Int, Bool, Trusted, List, Record };
  Kind kind = Kind::Text;
  std::string text;  // Text and Trusted
  int64_t num = 0;
  bool flag = false;
  // List: the elements; Record: the field values, named by `keys`.
  std::vector<Value> items;
  std::vector<std::string> keys;

  static Value Text(std::string s) {
    Value v;
    v.text = std::move(s);
    return v;
  }
  static Value Int(int64_t n) {
    Value v;
    v.kind = Kind::Int;
    v.num = n;
    return v;
  }
  static Value Bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.flag = b;
    return v;
  }
  static Value TrustedHTML(std::string s) {
    Value v;
    v.kind = Kind::Trusted;
    v.text = std::move(s);
    return v;
  }
  static Value List(std::vector<Value> items) {
    Value v;
    v.kind = Kind::List;
    v.items = std::move(items);
    return v;
  }
  static Value Record() {
    Value v;
    v.kind = Kind::Record;
    return v;
  }
  Value& Set(std::string key, Value v) {
    keys.push_back(std::move(key));
    items.push_back(std::move(v));
    return *this;
  }
  const Value* Field(std::string_view key) const;
  bool Truthy() const;
};

class Template {
 public:
  Template();
  ~Template();
  // `sample` gives the shape of the data: a record whose lists hold at least one
  // element each (the element shape is taken from the first).
  static base::Result<std::shared_ptr<const Template>> Compile(std::string_view name,
                                                               std::string_view source,
                                                               const Value& sample);
  void Render(const Value& data, std::string& out) const;

  struct Node;

 private:
  std::vector<Node> nodes_;
};

// Escapes text for element content and quoted attribute values.
void AppendHTMLEscaped(std::string& out, std::string_view s);

}  // namespace tmpl
