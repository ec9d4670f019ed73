// Command-line client: reply printing, request bodies, URLs and message values.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/json.hpp>

#include "base/machine_id.hpp"
#include "cli/client.hpp"

namespace {

// Captures everything cli::printJSON writes for a body as one string, so each case compares the
// whole output, including the newline it ends with.
std::string printed(std::string_view body) {
  std::ostringstream out;
  cli::printJSON(body, out);
  return out.str();
}

// Members come out in byte order, so "B" precedes "a". Each nesting level adds two spaces. An
// empty object and an empty array stay on one line as {} and [].
TEST(PrintJSON, ReindentsSortedWithTwoSpaces) {
  EXPECT_EQ(printed(R"({"b":[1,{"z":true,"a":null}],"a":{},"c":[],"B":"x"})"),
            "{\n"
            "  \"B\": \"x\",\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": null,\n"
            "      \"z\": true\n"
            "    }\n"
            "  ],\n"
            "  \"c\": []\n"
            "}\n");
}

TEST(PrintJSON, ScalarsAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a<b>&c")", "\"a\\u003cb\\u003e\\u0026c\"\n"},
      {R"("\u2028")", "\"\\u2028\"\n"},
      {R"("tab\there")", "\"tab\\there\"\n"},
      {"  true ", "true\n"},
      {"null", "null\n"},
      // each byte of invalid UTF-8 becomes U+FFFD, in keys too
      {"\"a\xff\"", "\"a\xef\xbf\xbd\"\n"},
      {"{\"k\xe2\x82\":\"\xed\xa0\x80\"}",
       "{\n  \"k\xef\xbf\xbd\xef\xbf\xbd\": \"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"\n}\n"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"\n"},
      // half a surrogate pair without its partner reads as U+FFFD; pairs stay whole
      {R"("\ud800\u0041 \udc00 \ud83d\ude00 \\ud800")",
       "\"\xef\xbf\xbd"
       "A \xef\xbf\xbd \xf0\x9f\x98\x80 \\\\ud800\"\n"},
      {R"({"\udbff":"\ud800\ud800"})", "{\n  \"\xef\xbf\xbd\": \"\xef\xbf\xbd\xef\xbf\xbd\"\n}\n"},
      // sorted in byte order: upper case before lower case, shorter prefix first
      {R"({"ab":1,"a":2,"Z":3})", "{\n  \"Z\": 3,\n  \"a\": 2,\n  \"ab\": 1\n}\n"},
      // the last of duplicate members wins
      {R"({"a":1,"a":2})", "{\n  \"a\": 2\n}\n"},
  };
  // The input is streamed after a mismatch so the failing case can be told apart from the others.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(printed(in), want) << in;
}

// Each number is expected back in the shortest text that reads back to the same double. For
// example, 30.0 prints 30 and 1e2 prints 100. 0.000001 stays plain while 0.0000001 switches to
// exponent form, and 1e-400 underflows to 0.
TEST(PrintJSON, NumbersInShortestDoubleForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"30", "30"},
      {"30.0", "30"},
      {"1.50", "1.5"},
      {"1e2", "100"},
      {"-7", "-7"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"-0", "-0"},
      {"1e-400", "0"},
      // integers pass through a double: beyond 2^53 they lose their last digits
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"-9223372036854775808", "-9223372036854776000"},
  };
  // The expected strings leave out the newline that printJSON appends, so it is added here.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(printed(in), want + "\n") << in;
}

// Anything that does not parse as one complete JSON value is expected back verbatim plus a
// newline. That includes trailing text, a cut-off document, and a number no double can hold. An
// empty body gives just "\n".
TEST(PrintJSON, NotJSONPrintsBodyAsItCame) {
  const std::string cases[] = {
      "ok",
      "",
      "{\"a\":1} trailing",
      "{\"a\":",
      "[1,]",
      "NaN",
      "1e400",  // no double holds it
      "{\"a\":[1e999]}",
  };
  for (const auto& in : cases)
    EXPECT_EQ(printed(in), in + "\n") << in;
}

// The payload is expected as one compact object with keys sorted (client_time, product, user) and
// the same <, > and & escapes printJSON uses. An empty payload gives {}.
TEST(Payload, CompactSortedAndEscaped) {
  cli::Payload p{{"user", "a<b>&\"c\""}, {"product", "p1"}, {"client_time", "t"}};
  EXPECT_EQ(cli::encodePayload(p),
            R"({"client_time":"t","product":"p1","user":"a\u003cb\u003e\u0026\"c\""})");
  EXPECT_EQ(cli::encodePayload({}), "{}");
}

// Entries made empty by leading, doubled or trailing commas are dropped, and each entry loses its
// trailing slashes. "/" trims to nothing and so yields an empty list rather than one empty server.
TEST(ClientURL, ServerListsSplitAtCommas) {
  using List = std::vector<std::string>;
  const std::pair<std::string, List> cases[] = {
      {"http://h:1", {"http://h:1"}},
      {"http://a:1/,http://b:2//", {"http://a:1", "http://b:2"}},
      {",http://a:1,,http://b:2,", {"http://a:1", "http://b:2"}},
      {"", {}},
      {"/", {}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cli::splitServers(in), want) << in;
  }
}

// trimTrailingSlashes removes only slashes at the end, so an inner path survives and "/" becomes
// empty. The name cases show productStatusURL percent-encoding the product as a single path
// segment. Slash, ?, #, %, space and non-ASCII bytes become %XX with upper-case hex. A name that
// is only "." or ".." is encoded whole, while dots, hyphens, underscores and tildes inside a
// longer name stay.
TEST(ClientURL, TrailingSlashesAndProductSegment) {
  EXPECT_EQ(cli::trimTrailingSlashes("http://h:1///"), "http://h:1");
  EXPECT_EQ(cli::trimTrailingSlashes("http://h:1/base"), "http://h:1/base");
  EXPECT_EQ(cli::trimTrailingSlashes("/"), "");
  const std::pair<std::string, std::string> cases[] = {
      {"p1", "p1"},
      {"a/b", "a%2Fb"},
      {"what?x=1#frag", "what%3Fx=1%23frag"},
      {"100%", "100%25"},
      {"my product", "my%20product"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a.b-c_d~e", "a.b-c_d~e"},
  };
  for (const auto& [name, seg] : cases)
    EXPECT_EQ(cli::productStatusURL("http://h", name), "http://h/v1/status/" + seg) << name;
}

// The expectations show these forms. Both a null pointer and JSON null print as <nil>. Numbers
// print plainly until the decimal exponent reaches 6 or drops below -4: 999999 stays, 1000000
// becomes 1e+06, and 0.00001 becomes 1e-05. Only the digits needed are kept, as in 1.23456789e+08.
// Strings print unquoted. Arrays print as space-separated items in brackets. Objects print as
// map[...] with keys sorted.
TEST(ValueText, DefaultTextForms) {
  auto text = [](std::string_view json) {
    // The parsed value lives only inside the lambda, and valueText's result is built before it
    // goes away.
    auto v = boost::json::parse(json);
    return cli::valueText(&v);
  };
  EXPECT_EQ(cli::valueText(nullptr), "<nil>");
  EXPECT_EQ(text("null"), "<nil>");
  EXPECT_EQ(text("3"), "3");
  EXPECT_EQ(text("0"), "0");
  EXPECT_EQ(text("2.5"), "2.5");
  EXPECT_EQ(text("999999"), "999999");
  EXPECT_EQ(text("1000000"), "1e+06");
  EXPECT_EQ(text("123456789"), "1.23456789e+08");
  EXPECT_EQ(text("0.0001"), "0.0001");
  EXPECT_EQ(text("0.00001"), "1e-05");
  EXPECT_EQ(text("-4"), "-4");
  EXPECT_EQ(text("\"two\""), "two");
  EXPECT_EQ(text("true"), "true");
  EXPECT_EQ(text("[1,\"a\",[]]"), "[1 a []]");
  EXPECT_EQ(text(R"({"b":1,"a":"x"})"), "map[a:x b:1]");
}

// MachineID is called twice. Both calls must succeed and agree, and the value must be non-empty
// with no space, tab or line break.
TEST(MachineID, StableAndNotEmpty) {
  auto a = base::MachineID();
  auto b = base::MachineID();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->find_first_of(" \t\r\n"), std::string::npos);
}

}  // namespace
