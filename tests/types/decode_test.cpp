// The generic member readers, exercised through a small record of the shape
// other libraries decode with them (an envelope with an optional id, raw
// members, an optional nested record and a tolerant content list).
#include "types/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace quorvane::types;
using quorvane::base::json::ParseWhole;

namespace {

// Builds a small decoder out of the generic member readers and checks them through it. Decode
// parses the text and hands the root to DecodeEnvelope, which reads its members in turn and passes
// nested values on to DecodeCounts and DecodeItem. Errors come back up the same way, and the first
// one ends the decode. The tests cover absent against null members, the string-or-list form, and
// the exact error texts.
struct Item {
  std::string Type, Text;
};

// Plain integers that start at zero, so an empty usage object reads as zero counts.
struct Counts {
  std::int64_t In = 0, Out = 0;
};

// The optional members keep "absent" apart from a real zero, false or empty string, which plain
// fields could not do.
struct Envelope {
  std::optional<std::int64_t> ID;
  std::optional<std::string> Note;
  std::optional<bool> Flag;
  std::optional<double> Ratio;
  std::string Params;  // raw
  std::optional<Counts> Usage;
  std::vector<Item> Items;
};

// The field argument is the name of the member that holds the record, for use in type errors:
// {"items":[1]} is reported against "items" with type Item.
Error DecodeItem(const Node& v, std::string_view field, Item& out) {
  Error err;
  if (!BeginRecord(v, field, "Item", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  return GetString(v, "text", out.Text);
}

Error DecodeCounts(const Node& v, std::string_view field, Counts& out) {
  Error err;
  if (!BeginRecord(v, field, "Counts", err)) return err;
  if ((err = GetInt64(v, "inputTokens", out.In))) return err;
  return GetInt64(v, "outputTokens", out.Out);
}

Error DecodeEnvelope(const Node& v, std::string_view field, Envelope& out) {
  Error err;
  if (!BeginRecord(v, field, "Envelope", err)) return err;
  if ((err = GetOptionalInt64(v, "id", out.ID))) return err;
  if ((err = GetOptionalString(v, "note", out.Note))) return err;
  if ((err = GetOptionalBool(v, "flag", out.Flag))) return err;
  if ((err = GetOptionalDouble(v, "ratio", out.Ratio))) return err;
  // There is no error to check here: a raw member takes a value of whatever kind as text.
  GetRaw(v, "params", out.Params);
  // DecodeCounts runs for the nested object. A null leaves Usage empty, while {} makes it present
  // with both counts zero.
  if ((err = GetOptionalRecord(v, "usage", out.Usage, DecodeCounts))) return err;
  // An absent member skips this branch and leaves Items empty. An explicit null enters it and
  // yields one item with empty text.
  if (const Node* items = v.Find("items")) {
    return DecodeStringOrList(
        *items, "items", "[]Item", out.Items,
        [](std::string s) {
          // Wraps a bare string as a list of one, so "one" becomes an item of type text with that
          // text.
          return Item{"text", std::move(s)};
        },
        DecodeItem);
  }
  return {};
}

// The parsed document lives just for this call. That is enough, because Envelope owns its strings
// and numbers, raw Params included.
quorvane::base::Result<Envelope> Decode(std::string_view text) {
  auto doc = ParseWhole(text);
  if (!doc) return quorvane::base::Fail(doc.error());
  return DecodeRoot<Envelope>(doc->root(), DecodeEnvelope);
}

TEST(DecodeHelpers, OptionalMembersNullMeansAbsent) {
  auto e = Decode(R"({"id":null,"note":null,"flag":null,"ratio":null,"usage":null,"params":null})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_FALSE(e->ID);
  EXPECT_FALSE(e->Note);
  EXPECT_FALSE(e->Flag);
  EXPECT_FALSE(e->Ratio);
  EXPECT_FALSE(e->Usage);
  EXPECT_EQ(e->Params, "null");  // raw members keep the null

  auto f = Decode(R"({"id":0,"note":"","flag":false,"ratio":0,"usage":{},"params":[ 1 ]})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Comparing an optional with a value fails when it is empty, so this checks presence and value
  // together.
  EXPECT_EQ(f->ID, 0);
  EXPECT_EQ(f->Note, "");  // present but empty
  EXPECT_EQ(f->Flag, false);
  EXPECT_EQ(f->Ratio, 0.0);
  ASSERT_TRUE(f->Usage);
  EXPECT_EQ(f->Usage->In, 0);
  EXPECT_EQ(f->Params, "[ 1 ]");

  // None of these names except ratio is spelled as the decoder asks for it, so the values arrive
  // through matching that ignores letter case.
  auto g = Decode(R"({"ID":-42,"Usage":{"InputTokens":7,"outputtokens":9},"ratio":2.5e-3})");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->ID, -42);
  ASSERT_TRUE(g->Usage);
  EXPECT_EQ(g->Usage->In, 7);
  EXPECT_EQ(g->Usage->Out, 9);
  EXPECT_DOUBLE_EQ(*g->Ratio, 0.0025);

  auto missing = Decode("{}");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ID);
  EXPECT_EQ(missing->Params, "");
  EXPECT_TRUE(missing->Items.empty());
}

TEST(DecodeHelpers, StringOrList) {
  struct Case {
    const char* text;
    std::vector<std::string> texts;
  };
  // Null and [] must stay different: one empty text against no items.
  const Case cases[] = {
      {R"({"items":"one"})", {"one"}},
      {R"({"items":null})", {""}},
      {R"({"items":[{"type":"text","text":"a"},{"type":"tool","text":"b"}]})", {"a", "b"}},
      {R"({"items":[]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Decode(c.text);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    std::vector<std::string> got;
    for (const Item& i : e->Items) got.push_back(i.Text);
    EXPECT_EQ(got, c.texts);
  }
}

TEST(DecodeHelpers, ErrorsNameMemberAndBothTypes) {
  struct Case {
    const char* text;
    const char* want;  // whole error text
  };
  // Numbers are quoted as the client wrote them, so 7.0 and 1E2 appear unchanged. In the nested
  // usage row the null inputTokens passes and the error names outputTokens, the inner member, not
  // usage.
  const Case cases[] = {
      {R"({"id":"7"})", R"(json: cannot unmarshal string into field "id" of type int64)"},
      {R"({"id":7.0})", R"(json: cannot unmarshal number 7.0 into field "id" of type int64)"},
      {R"({"id":1E2})", R"(json: cannot unmarshal number 1E2 into field "id" of type int64)"},
      {R"({"note":{}})", R"(json: cannot unmarshal object into field "note" of type string)"},
      {R"({"flag":0})", R"(json: cannot unmarshal number 0 into field "flag" of type bool)"},
      {R"({"ratio":true})", R"(json: cannot unmarshal bool into field "ratio" of type float64)"},
      {R"({"usage":[]})", R"(json: cannot unmarshal array into field "usage" of type Counts)"},
      {R"({"usage":{"inputTokens":null,"outputTokens":"x"}})",
       R"(json: cannot unmarshal string into field "outputTokens" of type int64)"},
      {R"({"items":3})", R"(json: cannot unmarshal number 3 into field "items" of type []Item)"},
      {R"({"items":[1]})", R"(json: cannot unmarshal number 1 into field "items" of type Item)"},
      {R"("x")", R"(json: cannot unmarshal string into value of type Envelope)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Decode(c.text);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.want);
  }
}

}  // namespace
