// JSON writer, Value maps and the raw-keeping reader.
#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

using namespace quorvane::base;
using namespace quorvane::base::json;

namespace {

// AppendString adds the surrounding quotes itself, so an empty start gives a complete JSON string
// literal that can be compared with an expectation or handed straight to ParseWhole.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Returns a reference into r, so the caller must keep the Result in a named variable while it uses
// the document or its nodes; a temporary would be gone at the end of the statement. A failed parse
// is recorded with its message but does not stop the test: the caller goes on with an empty
// document, which is static so that the reference stays valid after the return.
const Document& MustParse(const Result<Document>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  static const Document empty;
  return r ? *r : empty;
}

}  // namespace

TEST(JSONWrite, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"html characters", "<a href=\"x\">&amp;</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"short control escapes", "\n\r\t", "\\n\\r\\t"},
      {"other control bytes", std::string("\x01\x1b\x1f\b\f\0", 6),
       "\\u0001\\u001b\\u001f\\u0008\\u000c\\u0000"},
      {"DEL and slash pass", "\x7f/", "\x7f/"},
      {"valid non-ASCII kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
      {"neighbour of separators kept", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\\ufffdb"},
      {"stray continuation", "\x80x", "\\ufffdx"},
      {"truncated 3-byte inside", "\xe2\x82x", "\\ufffd\\ufffdx"},
      {"truncated 4-byte at end", "x\xf0\x9f\x98", "x\\ufffd\\ufffd\\ufffd"},
      {"overlong 2-byte", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong 3-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate encoded", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"largest code point kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"invalid lead then valid", "\xf8\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"") << c.name;
    // Whatever is written reads back; valid text reads back unchanged.
    auto back = ParseWhole(Quoted(c.in));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    if (c.out.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(back->root().str(), c.in) << c.name;
    }
  }
}

TEST(JSONWrite, Doubles) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-3.0, "-3"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-8, "-1.25e-8"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      // From 2^53 up: the shortest digits, padded, not the exact value.
      {12345678901234567890.0, "12345678901234567000"},
      {-9007199254740993.0, "-9007199254740992"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    ASSERT_TRUE(AppendDouble(out, c.in)) << c.out;
    EXPECT_EQ(out, std::string("x") + c.out);
    double back = 0;
    auto r = std::from_chars(out.data() + 1, out.data() + out.size(), back);
    EXPECT_EQ(r.ec, std::errc()) << c.out;
    EXPECT_EQ(back, c.in) << c.out;
    EXPECT_EQ(std::signbit(back), std::signbit(c.in)) << c.out;
  }
}

TEST(JSONWrite, NonFiniteDoublesFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(out, d));
    EXPECT_EQ(out, "");
    Writer w(out);
    w.BeginArray().Int(1).Double(d).EndArray();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(out, "[1,null]");
  }
  std::string out;
  Writer w(out);
  w.Double(2.5);
  EXPECT_TRUE(w.ok());
}

TEST(JSONWrite, WriterKeepsCallOrderCompactly) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("z")
      .String("<b>")
      .Key("a")
      .BeginArray()
      .Int(-7)
      .Uint(18446744073709551615u)
      .Bool(true)
      .Null()
      .EndArray()
      .Key("k\"ey")
      .BeginObject()
      .EndObject()
      .Key("e")
      .BeginArray()
      .EndArray()
      .Key("raw")
      .Raw("{ \"b\" : 1,  \"a\":[ ] }")
      .Key("none")
      .Raw("")
      .Key("d")
      .Double(0.5)
      .EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            "{\"z\":\"\\u003cb\\u003e\",\"a\":[-7,18446744073709551615,true,null],\"k\\\"ey\":{},"
            "\"e\":[],\"raw\":{ \"b\" : 1,  \"a\":[ ] },\"none\":null,\"d\":0.5}");
}

TEST(JSONWrite, DeepNestingKeepsSeparatorsAndIndentationAtEveryLevel) {
  // Deeper than the levels a writer keeps inside itself, twice in a row (the
  // second time after every level has been closed): each level is
  // {"a":d,"b":<next level>,"c":d}, so each needs its own member count.
  constexpr int kDepth = 20;
  std::function<std::string(int, int)> level = [&](int d, int indent) -> std::string {
    if (d == kDepth) return "null";
    // Inside the outer array: level d is at nesting depth d + 1.
    const std::string pad =
        indent > 0 ? "\n" + std::string(static_cast<std::size_t>((d + 2) * indent), ' ') : "";
    const std::string close =
        indent > 0 ? "\n" + std::string(static_cast<std::size_t>((d + 1) * indent), ' ') : "";
    const std::string colon = indent > 0 ? ": " : ":";
    const std::string n = std::to_string(d);
    return "{" + pad + "\"a\"" + colon + n + "," + pad + "\"b\"" + colon + level(d + 1, indent) +
           "," + pad + "\"c\"" + colon + n + close + "}";
  };
  for (int indent : {0, 2}) {
    const std::string item = indent > 0 ? "\n  " : "";
    const std::string end = indent > 0 ? "\n" : "";
    std::string out;
    Writer w(out, indent);
    w.BeginArray();
    for (int twice = 0; twice < 2; ++twice) {
      for (int d = 0; d < kDepth; ++d) w.BeginObject().Key("a").Int(d).Key("b");
      w.Null();
      for (int d = kDepth - 1; d >= 0; --d) w.Key("c").Int(d).EndObject();
    }
    w.EndArray();
    EXPECT_EQ(out, "[" + item + level(0, indent) + "," + item + level(0, indent) + end + "]")
        << indent;
  }
}

TEST(JSONWrite, ValueObjectsSortKeysAtEveryDepth) {
  Value v;
  v["zeta"] = 1;
  v["alpha"]["y"] = "y";
  v["alpha"]["x"] = nullptr;
  v["Beta"] = true;
  v["_"] = 2.5;
  Value item;
  item["b"] = std::int64_t{1} << 40;
  item["a"] = Value::MakeArray();
  v["list"].push_back(item);
  v["list"].push_back("s");
  v["raw"] = RawJSON{"{\"keep\":1, \"order\":2}"};
  // Byte order: upper case before "_" before lower case.
  EXPECT_EQ(Marshal(v),
            "{\"Beta\":true,\"_\":2.5,\"alpha\":{\"x\":null,\"y\":\"y\"},"
            "\"list\":[{\"a\":[],\"b\":1099511627776},\"s\"],"
            "\"raw\":{\"keep\":1, \"order\":2},\"zeta\":1}");
  EXPECT_EQ(Marshal(Value()), "null");
  EXPECT_EQ(Marshal(Value::MakeObject()), "{}");
}

TEST(JSONWrite, IndentLayout) {
  struct Case {
    const char* name;
    Value in;
    const char* out;
  };
  Value nested;
  nested["b"]["inner"] =
      Value::Array{Value(1), Value::MakeObject(), Value::MakeArray(), Value("x")};
  nested["a"] = Value::MakeObject();
  nested["c"] = Value::MakeArray();
  const Case cases[] = {
      {"scalar", Value("<"), "\"\\u003c\""},
      {"empty object", Value::MakeObject(), "{}"},
      {"empty array", Value::MakeArray(), "[]"},
      {"flat array", Value::Array{Value(1), Value(false)}, "[\n  1,\n  false\n]"},
      {"nested", nested,
       "{\n"
       "  \"a\": {},\n"
       "  \"b\": {\n"
       "    \"inner\": [\n"
       "      1,\n"
       "      {},\n"
       "      [],\n"
       "      \"x\"\n"
       "    ]\n"
       "  },\n"
       "  \"c\": []\n"
       "}"},
      {"raw keeps its member order",
       Value::Object{{"r", Value(RawJSON{" {\"z\" : [1, {}],\"a\":\"<\\\"]\"} "})}},
       "{\n"
       "  \"r\": {\n"
       "    \"z\": [\n"
       "      1,\n"
       "      {}\n"
       "    ],\n"
       "    \"a\": \"\\u003c\\\"]\"\n"
       "  }\n"
       "}"},
      {"raw empty containers", Value::Array{Value(RawJSON{"[ ]"}), Value(RawJSON{"{\n}"})},
       "[\n  [],\n  {}\n]"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalIndent(c.in), c.out) << c.name;
}

TEST(JSONWrite, IndentedRawThatDoesNotParseFails) {
  std::string out;
  Writer w(out, 2);
  w.BeginArray().Raw("{\"a\":").EndArray();
  EXPECT_FALSE(w.ok());
  // Compact mode inserts raw text unchecked.
  std::string compact;
  Writer c(compact);
  c.Raw("{\"a\":");
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(compact, "{\"a\":");
}

TEST(JSONRead, ParseFirstIgnoresWhatFollows) {
  struct Case {
    const char* in;
    const char* raw;
  };
  const Case cases[] = {
      {"{\"a\":1} trailing", "{\"a\":1}"}, {" \n\t[1,2]]", "[1,2]"}, {"123abc", "123"},
      {"\"x\" \"unterminated", "\"x\""},   {"true false", "true"},   {"null\xff", "null"},
  };
  for (const Case& c : cases) {
    auto doc = ParseFirst(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().message();
    EXPECT_EQ(doc->root().raw(), c.raw);
  }
  auto whole = ParseWhole(" \r\n{\"a\":[]}\n ");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->root().raw(), "{\"a\":[]}");
}

TEST(JSONRead, SyntaxErrors) {
  struct Case {
    bool whole;
    std::string in;
    std::string message;
  };
  const std::string eof = "unexpected end of JSON input";
  const Case cases[] = {
      {false, "", eof},
      {false, "  \n\t ", eof},
      {true, "", eof},
      {false, "{\"a\":", eof},
      {false, "{\"a\"", eof},
      {false, "[1,", eof},
      {false, "\"abc", eof},
      {false, "\"ab\\", eof},
      {false, "\"\\u12", eof},
      {false, "tru", eof},
      {false, "-", eof},
      {false, "1.", eof},
      {false, "1e+", eof},
      {true, "{\"a\":1} x", "invalid character 'x' after top-level value"},
      {true, "01", "invalid character '1' after top-level value"},
      {false, "x", "invalid character 'x' looking for beginning of value"},
      {false, "[1,]", "invalid character ']' looking for beginning of value"},
      {false, "{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {false, "{\"a\",1}", "invalid character ',' after object key"},
      {false, "{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {false, "[1 2]", "invalid character '2' after array element"},
      {false, "\"a\x01\"", "invalid character '\\x01' in string literal"},
      {false, "\"a\nb\"", "invalid character '\\n' in string literal"},
      {false, "\"\\q\"", "invalid character 'q' in string escape code"},
      {false, "\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      {false, "nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {false, "-a", "invalid character 'a' in numeric literal"},
      {false, "1.x", "invalid character 'x' after decimal point in numeric literal"},
      {false, "1e_", "invalid character '_' in exponent of numeric literal"},
  };
  for (const Case& c : cases) {
    auto doc = c.whole ? ParseWhole(c.in) : ParseFirst(c.in);
    ASSERT_FALSE(doc) << c.in;
    EXPECT_EQ(doc.error().message(), c.message) << c.in;
  }
}

TEST(JSONRead, RawTextOfEveryNodeIsVerbatim) {
  const std::string text =
      "  { \"a\" : { \"b\" : [ 1 , 2.50 ,-0, 1E+3 ] } ,\n \"c\":\"x\\u0041\\/\", \"d\" : null,\"e\":[ ] }  ";
  auto r = ParseWhole(text);
  const Document& doc = MustParse(r);
  const Node& root = doc.root();
  ASSERT_EQ(root.kind(), Kind::Object);
  EXPECT_EQ(root.raw(), text.substr(2, text.size() - 4));
  ASSERT_EQ(root.members().size(), 4u);
  const Node& a = root.members()[0].second;
  EXPECT_EQ(a.raw(), "{ \"b\" : [ 1 , 2.50 ,-0, 1E+3 ] }");
  const Node& b = a.members()[0].second;
  EXPECT_EQ(b.raw(), "[ 1 , 2.50 ,-0, 1E+3 ]");
  ASSERT_EQ(b.items().size(), 4u);
  EXPECT_EQ(b.items()[0].raw(), "1");
  EXPECT_EQ(b.items()[1].raw(), "2.50");
  EXPECT_EQ(b.items()[2].raw(), "-0");
  EXPECT_EQ(b.items()[3].raw(), "1E+3");
  const Node* c = root.Find("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind(), Kind::String);
  EXPECT_EQ(c->raw(), "\"x\\u0041\\/\"");
  EXPECT_EQ(c->str(), "xA/");
  EXPECT_TRUE(root.Find("d")->is_null());
  EXPECT_EQ(root.Find("d")->raw(), "null");
  EXPECT_EQ(root.Find("e")->raw(), "[ ]");
  EXPECT_TRUE(root.Find("e")->items().empty());
  // Raw views point into the document's own copy of the text.
  EXPECT_GE(b.raw().data(), doc.text().data());
  EXPECT_LE(b.raw().data() + b.raw().size(), doc.text().data() + doc.text().size());
}

TEST(JSONRead, DocumentOutlivesInputAndCopies) {
  std::optional<Document> kept;
  {
    std::string body = "{\"message\":{\"content\":[\"" + std::string(100, 'x') + "\"]}}";
    auto doc = ParseFirst(body);
    ASSERT_TRUE(doc);
    Document copy = *doc;
    body.assign(body.size(), '?');
    kept = std::move(copy);
  }
  EXPECT_EQ(kept->root().Find("message")->raw(),
            "{\"content\":[\"" + std::string(100, 'x') + "\"]}");
}

TEST(JSONRead, KindsAndScalars) {
  auto r = ParseWhole("[true,false,null,\"s\",1,{},[]]");
  const Node& root = MustParse(r).root();
  ASSERT_EQ(root.items().size(), 7u);
  const Kind kinds[] = {Kind::Bool,   Kind::Bool,   Kind::Null, Kind::String,
                        Kind::Number, Kind::Object, Kind::Array};
  const char* names[] = {"bool", "bool", "null", "string", "number", "object", "array"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(root.items()[i].kind(), kinds[i]) << i;
    EXPECT_STREQ(KindName(root.items()[i].kind()), names[i]);
  }
  EXPECT_TRUE(root.items()[0].boolean());
  EXPECT_FALSE(root.items()[1].boolean());
}

TEST(JSONRead, StringUnescaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"simple escapes", R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {"control escapes", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"nul escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"BMP escape", R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"highest pair", R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {"lone high surrogate", R"("\ud800")", "\xef\xbf\xbd"},
      {"lone low surrogate", R"("\udc00x")", "\xef\xbf\xbdx"},
      {"high then non-surrogate", R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"two low surrogates", R"("\udc00\udc01")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"high then pair", R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"high then plain text", R"("\ud800u0041")", "\xef\xbf\xbdu0041"},
      {"raw non-ASCII kept", "\"\xc3\xa9 \xf0\x9f\x98\x80\"", "\xc3\xa9 \xf0\x9f\x98\x80"},
      {"raw invalid bytes replaced", "\"a\xff\xc0\x80\\n\xed\xa0\x80\"",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    auto doc = ParseWhole(c.in);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->root().str(), c.out) << c.name;
    EXPECT_EQ(doc->root().raw(), c.in) << c.name;
  }
  // Member names are unescaped the same way.
  auto doc = ParseWhole(R"({"m\u006fdel":1})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().members()[0].first, "model");
}

TEST(JSONRead, FindPrefersExactNameThenLetterCase) {
  struct Case {
    const char* text;
    const char* name;
    const char* found;  // raw text of the member found, or null
  };
  const Case cases[] = {
      {R"({"Model":"a","model":"b","MODEL":"c"})", "model", "\"b\""},
      {R"({"model":"b","Model":"a"})", "model", "\"b\""},
      {R"({"model":"b","Model":"a"})", "MoDeL", "\"a\""},
      {R"({"MODEL":"c","Model":"a"})", "model", "\"a\""},
      {R"({"a":1,"a":2})", "a", "2"},
      {R"({"a":1})", "b", nullptr},
      {R"({"ab":1})", "a", nullptr},
      {R"({"[":1})", "{", nullptr},
      {"{\"\xe2\x84\xaaind\":1}", "kind", "1"},  // Kelvin sign
      {R"({})", "a", nullptr},
  };
  for (const Case& c : cases) {
    auto doc = ParseWhole(c.text);
    ASSERT_TRUE(doc) << c.text;
    const Node* n = doc->root().Find(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(n, nullptr) << c.text << " " << c.name;
    } else {
      ASSERT_NE(n, nullptr) << c.text << " " << c.name;
      EXPECT_EQ(n->raw(), c.found) << c.text << " " << c.name;
    }
  }
}

TEST(JSONRead, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"max_tokens", "MAX_TOKENS", true},
      {"", "", true},
      {"abc", "abd", false},
      {"ab", "abc", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xe2\x84\xaa", "k", true},
      {"\xc5\xbf", "S", true},
      {"a\xff", "A\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JSONRead, Numbers) {
  struct Case {
    const char* raw;
    std::optional<std::int64_t> integer;
    const char* int_error;
    std::optional<double> real;
  };
  const Case cases[] = {
      {"0", 0, nullptr, 0.0},
      {"-0", 0, nullptr, -0.0},
      {"42", 42, nullptr, 42.0},
      {"9223372036854775807", INT64_MAX, nullptr, 9223372036854775807.0},
      {"-9223372036854775808", INT64_MIN, nullptr, -9223372036854775808.0},
      {"1.0", std::nullopt, "number 1.0 is not an integer", 1.0},
      {"1e3", std::nullopt, "number 1e3 is not an integer", 1000.0},
      {"9223372036854775808", std::nullopt,
       "number 9223372036854775808 is out of range for a 64-bit integer", 9223372036854775808.0},
      {"-9223372036854775809", std::nullopt,
       "number -9223372036854775809 is out of range for a 64-bit integer", -9223372036854775808.0},
      {"100000000000000000000000000000", std::nullopt,
       "number 100000000000000000000000000000 is out of range for a 64-bit integer", 1e29},
      {"1e-400", std::nullopt, "number 1e-400 is not an integer", 0.0},
      {"1e400", std::nullopt, "number 1e400 is not an integer", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = ParseWhole(c.raw);
    ASSERT_TRUE(doc) << c.raw << ": " << doc.error().message();
    auto i = doc->root().AsInt64();
    if (c.integer) {
      ASSERT_TRUE(i) << c.raw << ": " << i.error().message();
      EXPECT_EQ(*i, *c.integer);
    } else {
      ASSERT_FALSE(i) << c.raw;
      EXPECT_EQ(i.error().message(), c.int_error);
    }
    auto d = doc->root().AsDouble();
    if (c.real) {
      ASSERT_TRUE(d) << c.raw << ": " << d.error().message();
      EXPECT_EQ(*d, *c.real) << c.raw;
    } else {
      ASSERT_FALSE(d) << c.raw;
      EXPECT_EQ(d.error().message(),
                std::string("number ") + c.raw + " is out of range for a double");
    }
  }
  auto s = ParseWhole("\"12\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root().AsInt64().error().message(), "expected a number, got string");
  EXPECT_EQ(s->root().AsDouble().error().message(), "expected a number, got string");
}

TEST(JSONRead, NestingLimit) {
  const auto nested = [](int depth, char open, char close, std::string_view inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
      s += open;
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    s.append(static_cast<std::size_t>(depth), close);
    return s;
  };
  EXPECT_TRUE(ParseWhole(nested(1000, '[', ']', "1")));
  EXPECT_TRUE(ParseWhole(nested(1000, '{', '}', "1")));
  EXPECT_TRUE(ParseWhole(nested(999, '[', ']', "{}")));
  const std::string too_deep =
      "JSON nested too deeply (more than 1000 levels of arrays and objects)";
  for (const std::string& text : {nested(1001, '[', ']', "1"), nested(1001, '{', '}', "1"),
                                  nested(1000, '[', ']', "{}"), nested(200000, '[', ']', "")}) {
    auto doc = ParseFirst(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), too_deep);
  }
}

TEST(JSONRead, ToValueSortsAndIndentsAParsedSchema) {
  auto doc = ParseWhole(
      R"({"type":"object","properties":{"path":{"type":"string","description":"a <file>"},)"
      R"("count":{"type":"integer","maximum":10,"minimum":1e-7}},"required":["path"],"additionalProperties":false,)"
      R"("type":"object"})");
  ASSERT_TRUE(doc);
  auto v = ToValue(doc->root());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(MarshalIndent(*v),
            "{\n"
            "  \"additionalProperties\": false,\n"
            "  \"properties\": {\n"
            "    \"count\": {\n"
            "      \"maximum\": 10,\n"
            "      \"minimum\": 1e-7,\n"
            "      \"type\": \"integer\"\n"
            "    },\n"
            "    \"path\": {\n"
            "      \"description\": \"a \\u003cfile\\u003e\",\n"
            "      \"type\": \"string\"\n"
            "    }\n"
            "  },\n"
            "  \"required\": [\n"
            "    \"path\"\n"
            "  ],\n"
            "  \"type\": \"object\"\n"
            "}");

  auto dup = ParseWhole(R"({"a":1,"a":[null,true]})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(Marshal(*ToValue(dup->root())), R"({"a":[null,true]})");

  auto huge = ParseWhole(R"({"max":1e400})");
  ASSERT_TRUE(huge);
  auto bad = ToValue(huge->root());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "number 1e400 is out of range for a double");
}
