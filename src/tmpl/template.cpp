// The HTML template engine: parsing, the HTML context checks and rendering.
#include "tmpl/template.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace tmpl {

namespace {

// How an Output node is written: HTML-escaped, percent-encoded as a URL and then HTML-escaped, or
// unescaped, which the parser picks only for a Trusted value in page text.
enum class Escape { HTML, URLInAttr, Raw };
// How an If node combines its names: one name, its negation, any of them, or all of them.
enum class Op { Single, Not, Or, And };

}  // namespace

// One parsed piece of a template; If and Range nodes own their nested body and else part, so
// rendering walks the tree by recursion.
struct Template::Node {
  enum class Type { Text, Output, If, Range };
  Type type = Type::Text;
  std::string text;                // Text: the literal
  std::vector<std::string> names;  // Output/Range: one name; If: the operands
  // Used by If nodes only.
  Op op = Op::Single;
  // Output only: write the length of the list or text instead of the value itself.
  bool isLen = false;
  // Output only: fixed at parse time from the HTML position of the action.
  Escape escape = Escape::HTML;
  std::vector<Node> body;
  std::vector<Node> alt;  // the {{else}} part
};

// Linear search over keys, whose entries line up by index with items; with duplicate keys the
// first wins, and any non-record or missing key gives null.
const Value* Value::Field(std::string_view key) const {
  if (kind != Kind::Record) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

// Empty texts, zero, false and empty lists are false; every record is true, even one with no
// fields.
bool Value::Truthy() const {
  switch (kind) {
    case Kind::Text:
    case Kind::Trusted:
      return !text.empty();
    case Kind::Int:
      return num != 0;
    case Kind::Bool:
      return flag;
    case Kind::List:
      return !items.empty();
    case Kind::Record:
      return true;
  }
  return false;
}

// Escapes &, <, >, both quote marks and NUL; for example a<b"c becomes a&lt;b&#34;c.
void AppendHTMLEscaped(std::string& out, std::string_view s) {
  // Runs of bytes that need no escaping are appended whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '\0':
        // NUL is replaced rather than copied.
        rep = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    // Flushes the run of plain bytes before this one, then the replacement; start then moves past
    // the escaped byte.
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  // The final run, which is all of s when nothing needed escaping.
  out.append(s.data() + start, s.size() - start);
}

namespace {

// Keeps what a URL may hold as it is (including existing percent escapes) and
// percent-encodes every other byte.
std::string normalizeURL(std::string_view s) {
  // Upper-case hex digits indexed by a 4-bit value.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned so c >> 4 stays within 0..15 for bytes above 127.
  for (unsigned char c : s) {
    // '%' is in the kept set, so a%20b passes unchanged instead of becoming a%2520b.
    if (std::isalnum(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // A space (0x20) becomes %20 and a byte 0xE9 becomes %E9.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Where the parser stands in the HTML around the actions.
enum class St {
  Text,
  TagName,
  Tag,
  AttrName,
  AfterAttrName,
  BeforeValue,
  ValueDQ,
  ValueSQ,
  ValueUnquoted,
  // Inside <!-- ... -->, until -->.
  Comment,
  // Inside the content of a script or style element, until its end tag.
  Raw
};

// The HTML position after the text parsed so far; tag is kept while in Raw so the matching end tag
// can be found.
struct Ctx {
  St st = St::Text;
  std::string tag;
  bool endTag = false;
  std::string attr;
  // Set once a quoted value holds any byte, literal or written by an action; a URL attribute may
  // not begin with an action.
  bool valueStarted = false;

  // Compares positions but not valueStarted, which the callers merge on their own.
  bool SamePlace(const Ctx& o) const {
    return st == o.st && tag == o.tag && endTag == o.endTag && attr == o.attr;
  }
};

// Casts through unsigned char because tolower on a negative char value is undefined.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
// The HTML whitespace set; unlike std::isspace it excludes vertical tab and does not depend on the
// locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool isAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// ASCII case-insensitive prefix test, used to find </script or </style written in any case.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Runs a small HTML tokenizer over literal text and leaves c describing the position just after s.
// The state carries across calls, so a tag split by an action is followed across text tokens.
// Several states switch without consuming the byte, so the next state looks at the same character
// again.
void advanceCtx(Ctx& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    switch (c.st) {
      case St::Text:
        if (ch != '<') {
          ++i;
        } else if (s.substr(i).starts_with("<!--")) {
          c.st = St::Comment;
          i += 4;
        } else if (i + 1 < s.size() && isAlpha(s[i + 1])) {
          // A letter after < starts a start tag; the whole context is reset, dropping any earlier
          // attribute.
          c = Ctx{St::TagName, "", false, "", false};
          ++i;
        } else if (i + 2 < s.size() && s[i + 1] == '/' && isAlpha(s[i + 2])) {
          // </ plus a letter starts an end tag; i skips both characters and the name is read next.
          c = Ctx{St::TagName, "", true, "", false};
          i += 2;
        } else if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
          // <! and <? become a tag named "!" so the tokenizer waits for their >.
          c = Ctx{St::Tag, "!", false, "", false};
          i += 2;
        } else {
          ++i;
        }
        break;
      case St::TagName:
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') {
          c.tag += lower(ch);
          ++i;
        } else {
          // The byte is not consumed; Tag reads it next.
          c.st = St::Tag;
        }
        break;
      case St::Tag:
        if (ch == '>') {
          // Only a start tag of script or style switches to Raw, and its name is kept so Raw knows
          // which end tag ends it.
          bool raw = !c.endTag && (c.tag == "script" || c.tag == "style");
          c.st = raw ? St::Raw : St::Text;
          if (!raw) c.tag.clear();
          c.endTag = false;
          c.attr.clear();
          c.valueStarted = false;
          ++i;
        } else if (isSpace(ch) || ch == '/') {
          // Whitespace and the / of a self-closing tag are skipped between attributes.
          ++i;
        } else {
          c.st = St::AttrName;
          c.attr.clear();
        }
        break;
      case St::AttrName:
        // Ends the name without consuming the byte, so AfterAttrName sees the = or >.
        if (isSpace(ch) || ch == '=' || ch == '>' || ch == '/') {
          c.st = St::AfterAttrName;
        } else {
          c.attr += lower(ch);
          ++i;
        }
        break;
      case St::AfterAttrName:
        if (isSpace(ch)) {
          ++i;
        } else if (ch == '=') {
          c.st = St::BeforeValue;
          ++i;
        } else {
          // An attribute without a value: the byte starts the next attribute or closes the tag.
          c.st = St::Tag;
        }
        break;
      case St::BeforeValue:
        if (isSpace(ch)) {
          ++i;
        } else if (ch == '"' || ch == '\'') {
          c.st = ch == '"' ? St::ValueDQ : St::ValueSQ;
          c.valueStarted = false;
          ++i;
        } else if (ch == '>') {
          // As in a= followed by >: no value, and Tag then closes the tag.
          c.st = St::Tag;
        } else {
          c.st = St::ValueUnquoted;
        }
        break;
      case St::ValueDQ:
      case St::ValueSQ:
        // Only the matching quote ends the value; the other quote counts as content.
        if (ch == (c.st == St::ValueDQ ? '"' : '\'')) {
          c.st = St::Tag;
          c.valueStarted = false;
        } else {
          c.valueStarted = true;
        }
        ++i;
        break;
      case St::ValueUnquoted:
        // An unquoted value ends at whitespace or >, which Tag then handles.
        if (isSpace(ch) || ch == '>') {
          c.st = St::Tag;
        } else {
          ++i;
        }
        break;
      case St::Comment: {
        // Without --> in this token the comment goes on into the next text token.
        size_t end = s.find("-->", i);
        if (end == std::string_view::npos) {
          i = s.size();
        } else {
          c.st = St::Text;
          i = end + 3;
        }
        break;
      }
      case St::Raw: {
        // For <script>x</SCRIPT> the fold match leaves state Tag with endTag set, so the following
        // > returns to Text.
        std::string close = "</" + c.tag;
        size_t j = i;
        while (j < s.size() && !startsWithFold(s.substr(j), close))
          ++j;
        // The end tag is not in this token, so the rest of the token stays raw content.
        if (j >= s.size()) {
          i = s.size();
        } else {
          c.st = St::Tag;
          c.endTag = true;
          i = j + close.size();
        }
        break;
      }
    }
  }
}

// Attributes whose values go through normalizeURL; names are compared in the lower case advanceCtx
// stores.
bool isURLAttr(std::string_view attr) {
  return attr == "href" || attr == "src" || attr == "action" || attr == "formaction" ||
         attr == "xlink:href" || attr == "poster" || attr == "cite" || attr == "background";
}

// Splits an action on whitespace, so " if  a " gives "if" and "a"; an action of only spaces gives
// no words.
std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w)
    out.push_back(w);
  return out;
}

// A piece of the source: literal text or the inside of {{...}}, with the line it starts on for
// error messages.
struct Token {
  bool action;
  std::string text;
  int line;
};

// Builds the node tree from tokens while checking each action against the sample value and the
// HTML position; fields resolve through scopes_, innermost first, and ctx_ follows the page as
// text tokens are consumed.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Token> tokens, const Value& sample)
      : name_(name), tokens_(std::move(tokens)) {
    // The sample is the outermost scope; a range adds the first item of its list while its body is
    // parsed.
    scopes_.push_back(&sample);
  }

  // Fails if the top level stops at an else or end, or if the page ends inside a tag, comment or
  // raw element.
  base::Result<std::vector<Template::Node>> Parse() {
    std::vector<Template::Node> nodes;
    std::string stop;
    if (auto st = parseList(nodes, stop); !st) return std::unexpected(st.error());
    if (!stop.empty()) return fail("unexpected {{" + stop + "}}");
    if (ctx_.st != St::Text) return fail("the page ends inside a tag, comment or script");
    return nodes;
  }

 private:
  std::unexpected<base::Error> fail(const std::string& msg) const {
    // Reports the line of the last consumed token; pos_ is clamped as it can equal tokens_.size()
    // once the input is used up.
    int line = pos_ == 0 ? 1 : tokens_[std::min(pos_, tokens_.size()) - 1].line;
    return base::Fail("template " + name_ + ": line " + std::to_string(line) + ": " + msg);
  }

  // Innermost scope first, so a record field inside a range hides an outer field of the same name.
  const Value* lookup(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (const Value* v = (*it)->Field(name)) return v;
    }
    return nullptr;
  }

  // Parses nodes until {{else}}, {{end}} or the end; `stop` names the action that
  // stopped it ("" at the end of the input).
  base::Status parseList(std::vector<Template::Node>& out, std::string& stop) {
    while (pos_ < tokens_.size()) {
      const Token& tok = tokens_[pos_++];
      if (!tok.action) {
        // Literal text is copied unchanged; it only moves the HTML position that decides escaping
        // for later actions.
        advanceCtx(ctx_, tok.text);
        Template::Node n;
        n.text = tok.text;
        out.push_back(std::move(n));
        continue;
      }
      auto words = splitWords(tok.text);
      if (words.empty()) return fail("empty action");
      const std::string& w0 = words[0];
      // The stop word is handed back to the caller, which knows whether an else or end is allowed
      // here.
      if (w0 == "else" || w0 == "end") {
        if (words.size() != 1) return fail("unexpected words after " + w0);
        stop = w0;
        return {};
      }
      if (w0 == "if") {
        if (auto st = parseIf(words, out); !st) return st;
      } else if (w0 == "range") {
        if (auto st = parseRange(words, out); !st) return st;
      } else {
        // Any other action is an output, such as {{name}} or {{len items}}.
        if (auto st = parseOutput(words, out); !st) return st;
      }
    }
    stop.clear();
    return {};
  }

  // Parses the body and optional else part of an if or range that began in `start`.
  base::Status parseBranches(Template::Node& n, const Ctx& start, bool loop) {
    std::string stop;
    if (auto st = parseList(n.body, stop); !st) return st;
    // Saved before the else part overwrites ctx_.
    Ctx afterBody = ctx_;
    if (stop.empty()) return fail("missing {{end}}");
    if (loop && !afterBody.SamePlace(start))
      return fail("a range body must end where it began in the page");
    Ctx merged = afterBody;
    if (stop == "else") {
      // The else part is parsed from the same starting place as the body, since only one of them
      // is rendered.
      ctx_ = start;
      if (auto st = parseList(n.alt, stop); !st) return st;
      if (stop != "end") return fail("missing {{end}}");
      // Both branches must leave the page in one place, so the text after {{end}} is read the same
      // way whichever branch runs.
      if (!ctx_.SamePlace(afterBody)) return fail("branches end in different places of the page");
      // A value counts as started only if both branches started it; {{if a}}x{{else}}{{end}}
      // inside href leaves it unstarted.
      merged.valueStarted = afterBody.valueStarted && ctx_.valueStarted;
    } else {
      if (!afterBody.SamePlace(start)) return fail("a branch must end where it began in the page");
      // Without an else the body may be skipped, so the value state stays what it was before
      // {{if}}.
      merged.valueStarted = start.valueStarted;
    }
    ctx_ = merged;
    return {};
  }

  // Accepts {{if x}}, {{if not x}} and {{if or x y ...}} or {{if and ...}} with one or more names,
  // each of which must exist in the sample; {{if not a b}} fails as not takes exactly one name.
  base::Status parseIf(const std::vector<std::string>& words, std::vector<Template::Node>& out) {
    Template::Node n;
    n.type = Template::Node::Type::If;
    size_t first = 1;
    if (words.size() >= 2 && (words[1] == "not" || words[1] == "or" || words[1] == "and")) {
      n.op = words[1] == "not" ? Op::Not : words[1] == "or" ? Op::Or : Op::And;
      first = 2;
    }
    n.names.assign(words.begin() + static_cast<long>(first), words.end());
    if (n.names.empty() || (n.op != Op::Or && n.op != Op::And && n.names.size() != 1)) {
      return fail("malformed {{if}}");
    }
    for (const auto& name : n.names) {
      if (!lookup(name)) return fail("unknown field " + name);
    }
    Ctx start = ctx_;
    if (auto st = parseBranches(n, start, false); !st) return st;
    out.push_back(std::move(n));
    return {};
  }

  // The body is checked against the sample list's first item, so the sample needs a non-empty list
  // whose first item is a record; its other items are not looked at.
  base::Status parseRange(const std::vector<std::string>& words, std::vector<Template::Node>& out) {
    if (words.size() != 2) return fail("malformed {{range}}");
    const Value* list = lookup(words[1]);
    if (!list) return fail("unknown field " + words[1]);
    if (list->kind != Value::Kind::List || list->items.empty() ||
        list->items[0].kind != Value::Kind::Record) {
      return fail("range over " + words[1] + ", which is not a list of records");
    }
    Template::Node n;
    n.type = Template::Node::Type::Range;
    n.names = {words[1]};
    Ctx start = ctx_;
    // Pushed only while the body is parsed; the else part runs without an item, as it does when
    // rendering.
    scopes_.push_back(&list->items[0]);
    std::string stop;
    auto st = parseList(n.body, stop);
    scopes_.pop_back();
    if (!st) return st;
    if (stop.empty()) return fail("missing {{end}}");
    // The body may run zero, one or many times, so it must end where it started.
    if (!ctx_.SamePlace(start)) return fail("a range body must end where it began in the page");
    // Since the body may run zero times, a value started in it does not count as started
    // afterwards; ctx_ now equals start, so the else part begins where the range began.
    ctx_.valueStarted = start.valueStarted;
    if (stop == "else") {
      if (auto st2 = parseList(n.alt, stop); !st2) return st2;
      if (stop != "end") return fail("missing {{end}}");
      if (!ctx_.SamePlace(start)) return fail("branches end in different places of the page");
      ctx_.valueStarted = start.valueStarted;
    }
    out.push_back(std::move(n));
    return {};
  }

  // Picks the escaping for {{name}} or {{len name}} from where the action stands in the page, and
  // rejects places and kinds it does not handle.
  base::Status parseOutput(const std::vector<std::string>& words,
                           std::vector<Template::Node>& out) {
    Template::Node n;
    n.type = Template::Node::Type::Output;
    if (words.size() == 2 && words[0] == "len") {
      n.isLen = true;
      n.names = {words[1]};
    } else if (words.size() == 1) {
      n.names = {words[0]};
    } else {
      return fail("unknown action {{" + words[0] + "}}");
    }
    const Value* v = lookup(n.names[0]);
    if (!v) return fail("unknown field " + n.names[0]);
    using K = Value::Kind;
    // len needs a list or a text in the sample.
    if (n.isLen && v->kind != K::List && v->kind != K::Text) {
      return fail("len of " + n.names[0] + ", which is neither a list nor a text");
    }
    // Lists and records have no text form.
    if (!n.isLen && (v->kind == K::List || v->kind == K::Record)) {
      return fail("cannot write " + n.names[0] + " as text");
    }
    // Ints, bools and lengths render as digits or true or false, the only values allowed in a
    // style attribute.
    bool number = n.isLen || v->kind == K::Int || v->kind == K::Bool;
    const std::string& field = n.names[0];
    switch (ctx_.st) {
      case St::Text:
        // Trusted values in page text are written as they are; every other value is HTML-escaped.
        n.escape = v->kind == K::Trusted ? Escape::Raw : Escape::HTML;
        break;
      case St::ValueDQ:
      case St::ValueSQ:
        if (v->kind == K::Trusted) return fail("trusted markup " + field + " inside an attribute");
        // Any attribute whose name begins with on, such as onclick, is refused.
        if (ctx_.attr.starts_with("on")) return fail(field + " inside an event handler attribute");
        if (ctx_.attr == "style" && !number) return fail(field + " inside a style attribute");
        if (isURLAttr(ctx_.attr)) {
          // In a URL attribute some literal must come first, as in href="/u/{{id}}";
          // href="{{url}}" fails.
          if (!ctx_.valueStarted) return fail(field + " at the start of a URL");
          n.escape = Escape::URLInAttr;
        } else {
          n.escape = Escape::HTML;
        }
        // Later actions in the same value see it as started.
        ctx_.valueStarted = true;
        break;
      case St::Raw:
        return fail(field + " inside <" + ctx_.tag + ">; pass values through data attributes");
      case St::Comment:
        return fail(field + " inside a comment");
      // Covers names, unquoted values and the space between, as in <a href={{x}}>.
      default:
        return fail(field + " inside a tag outside a quoted attribute value");
    }
    out.push_back(std::move(n));
    return {};
  }

  std::string name_;
  std::vector<Token> tokens_;
  // Index of the next token, shared by the nested parseList calls, which consume tokens in order.
  size_t pos_ = 0;
  // The HTML position after every token consumed so far.
  Ctx ctx_;
  // Pointers into the sample, which must outlive the parse.
  std::vector<const Value*> scopes_;
};

base::Result<std::vector<Token>> tokenize(std::string_view name, std::string_view src) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  auto countLines = [&](std::string_view s) {
    line += static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  while (i < src.size()) {
    size_t open = src.find("{{", i);
    if (open == std::string_view::npos) open = src.size();
    if (open > i) {
      out.push_back({false, std::string(src.substr(i, open - i)), line});
      countLines(src.substr(i, open - i));
    }
    if (open == src.size()) break;
    size_t close = src.find("}}", open + 2);
    // An {{ without a closing }} fails the whole template.
    if (close == std::string_view::npos) {
      return base::Fail("template " + std::string(name) + ": line " + std::to_string(line) +
                        ": unclosed action");
    }
    std::string_view action = src.substr(open + 2, close - open - 2);
    out.push_back({true, std::string(action), line});
    countLines(action);
    i = close + 2;
  }
  return out;
}

// Walks the node tree appending to out; scopes holds the data plus one item for each enclosing
// range.
struct Renderer {
  std::string& out;
  std::vector<const Value*> scopes;

  const Value* lookup(std::string_view name) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      if (const Value* v = (*it)->Field(name)) return v;
    }
    return nullptr;
  }
  bool truthy(std::string_view name) const {
    const Value* v = lookup(name);
    return v != nullptr && v->Truthy();
  }

  void write(const Template::Node& n) {
    const Value* v = lookup(n.names[0]);
    // A name missing from the render data writes nothing, since the data need not have the
    // sample's shape.
    if (!v) return;
    // Numbers are formatted into `number`; texts are written from the value itself.
    char number[24];
    std::string_view text;
    auto format = [&](auto x) {
      auto r = std::to_chars(number, number + sizeof number, x);
      text = std::string_view(number, static_cast<std::size_t>(r.ptr - number));
    };
    if (n.isLen) {
      // A text's length counts bytes, not characters.
      format(v->kind == Value::Kind::List ? v->items.size() : v->text.size());
    } else {
      switch (v->kind) {
        case Value::Kind::Int:
          format(v->num);
          break;
        case Value::Kind::Bool:
          text = v->flag ? "true" : "false";
          break;
        case Value::Kind::Text:
        case Value::Kind::Trusted:
          text = v->text;
          break;
        // Lists and records in the render data write nothing.
        default:
          return;
      }
    }
    switch (n.escape) {
      case Escape::Raw:
        // Raw was chosen from a Trusted sample value, so the data's kind is checked again and
        // anything else is escaped.
        if (v->kind == Value::Kind::Trusted) {
          out += text;
        } else {
          AppendHTMLEscaped(out, text);
        }
        break;
      case Escape::HTML:
        AppendHTMLEscaped(out, text);
        break;
      case Escape::URLInAttr:
        // Percent-encoded first, then HTML-escaped for the attribute: a&b passes normalizeURL
        // unchanged and becomes a&amp;b.
        AppendHTMLEscaped(out, normalizeURL(text));
        break;
    }
  }

  void run(const std::vector<Template::Node>& nodes) {
    for (const auto& n : nodes) {
      switch (n.type) {
        case Template::Node::Type::Text:
          out += n.text;
          break;
        case Template::Node::Type::Output:
          write(n);
          break;
        // A missing name counts as false, so {{if not x}} runs its body when x is absent.
        case Template::Node::Type::If: {
          bool cond = false;
          switch (n.op) {
            case Op::Single:
              cond = truthy(n.names[0]);
              break;
            case Op::Not:
              cond = !truthy(n.names[0]);
              break;
            case Op::Or:
              cond = std::any_of(n.names.begin(), n.names.end(),
                                 [&](const std::string& s) { return truthy(s); });
              break;
            case Op::And:
              cond = std::all_of(n.names.begin(), n.names.end(),
                                 [&](const std::string& s) { return truthy(s); });
              break;
          }
          run(cond ? n.body : n.alt);
          break;
        }
        case Template::Node::Type::Range: {
          const Value* list = lookup(n.names[0]);
          // A missing name, a non-list or an empty list renders the else part; otherwise the body
          // runs once per item, with that item as the innermost scope.
          if (!list || list->kind != Value::Kind::List || list->items.empty()) {
            run(n.alt);
            break;
          }
          for (const auto& item : list->items) {
            scopes.push_back(&item);
            run(n.body);
            scopes.pop_back();
          }
          break;
        }
      }
    }
  }
};

}  // namespace

// Defaulted here, where Node is a complete type, because nodes_ holds Nodes.
Template::Template() = default;
Template::~Template() = default;

// Tokenizes, then parses and checks against sample; the first error from either step is returned
// and no template is built.
base::Result<std::shared_ptr<const Template>> Template::Compile(std::string_view name,
                                                                std::string_view source,
                                                                const Value& sample) {
  auto tokens = tokenize(name, source);
  if (!tokens) return std::unexpected(tokens.error());
  Parser parser(name, std::move(*tokens), sample);
  auto nodes = parser.Parse();
  if (!nodes) return std::unexpected(nodes.error());
  auto t = std::make_shared<Template>();
  t->nodes_ = std::move(*nodes);
  return t;
}

// Appends to out without clearing it, with data as the outermost scope.
void Template::Render(const Value& data, std::string& out) const {
  Renderer r{out, {&data}};
  r.run(nodes_);
}

}  // namespace tmpl
