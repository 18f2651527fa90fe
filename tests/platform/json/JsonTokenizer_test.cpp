/*
 * Runs parse_json over literal texts and compares its return value, and in some tests the whole
 * token list, with fixed expectations. A positive result is the number of characters consumed; a
 * negative one is an error code. Tokens arrive flat, parents before their contents, closed by an
 * end token that also needs a slot in the array. The Parse helper copies them into owning values,
 * so that lists can be compared and printed.
 */
#include "platform/json/JsonTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Tok {
  int type;
  std::string text;
  // Number of tokens nested below this one at any depth, keys included: {"k":[1,"s"]} gives 4, for
  // k, the array, 1 and s.
  int desc;
  bool operator==(const Tok& o) const { return type == o.type && text == o.text && desc == o.desc; }
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << t.type << ", \"" << t.text << "\", " << t.desc << "}";
}

// Returns the parser's result unchanged. `out` is filled only on success, and may be null when
// just the result matters.
int Parse(const std::string& text, std::vector<Tok>* out, int max = 100) {
  std::vector<JsonToken> tokens(static_cast<size_t>(max));
  const int r = parse_json(text.data(), static_cast<int>(text.size()), tokens.data(), max);
  if (r > 0 && out != nullptr) {
    for (const JsonToken& t : tokens) {
      out->push_back({t.type, std::string(t.ptr, static_cast<size_t>(t.len)), t.num_desc});
      // The end token is copied first, so expected lists include it; the slots behind it hold no
      // tokens.
      if (t.type == JSON_TYPE_EOF) break;
    }
  }
  return r;
}

}  // namespace

TEST(JsonTokenizer, TokensInDocumentOrder) {
  const std::string text =
      " {\"b\": \"x\\\"y\", \"a\":-12.5e+3,\"t\":true,\"f\":false,\"n\":null,"
      "\"o\":{\"k\":[1,\"s\"]}} trailing";
  std::vector<Tok> toks;
  // The count includes the leading space and stops after the root's closing brace, so trailing
  // text is no error.
  EXPECT_EQ(Parse(text, &toks), static_cast<int>(text.find(" trailing")));
  // String tokens exclude their quotes but keep escapes undecoded; object and array tokens span
  // their brackets.
  const std::vector<Tok> expected = {
      {JSON_TYPE_OBJECT, text.substr(1, text.find(" trailing") - 1), 16},
      {JSON_TYPE_STRING, "b", 0},
      {JSON_TYPE_STRING, "x\\\"y", 0},
      {JSON_TYPE_STRING, "a", 0},
      {JSON_TYPE_NUMBER, "-12.5e+3", 0},
      {JSON_TYPE_STRING, "t", 0},
      {JSON_TYPE_TRUE, "true", 0},
      {JSON_TYPE_STRING, "f", 0},
      {JSON_TYPE_FALSE, "false", 0},
      {JSON_TYPE_STRING, "n", 0},
      {JSON_TYPE_NULL, "null", 0},
      {JSON_TYPE_STRING, "o", 0},
      {JSON_TYPE_OBJECT, "{\"k\":[1,\"s\"]}", 4},
      {JSON_TYPE_STRING, "k", 0},
      {JSON_TYPE_ARRAY, "[1,\"s\"]", 2},
      {JSON_TYPE_NUMBER, "1", 0},
      {JSON_TYPE_STRING, "s", 0},
      {JSON_TYPE_EOF, "", 0},
  };
  EXPECT_EQ(toks, expected);
}

TEST(JsonTokenizer, EmptyObject) {
  std::vector<Tok> toks;
  EXPECT_EQ(Parse("{}", &toks), 2);
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0], (Tok{JSON_TYPE_OBJECT, "{}", 0}));
  EXPECT_EQ(toks[1].type, JSON_TYPE_EOF);
}

TEST(JsonTokenizer, RejectsWhatIsNotAnObject) {
  // Text that breaks the grammar is invalid; text that merely ends too early is incomplete. Empty
  // input counts as invalid, blanks alone as incomplete.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"[1,2]", JSON_STRING_INVALID},
      {"\"s\"", JSON_STRING_INVALID},
      {"{\"a\" 1}", JSON_STRING_INVALID},
      {"{\"a\":1,}", JSON_STRING_INVALID},
      {"{a:1}", JSON_STRING_INVALID},
      {"{\"a\":01x}", JSON_STRING_INVALID},
      {"{\"a\":tru}", JSON_STRING_INVALID},
      {"{\"a\":\"\\q\"}", JSON_STRING_INVALID},
      {"{\"a\":\"\\u12g4\"}", JSON_STRING_INVALID},
      {"{\"a\":-}", JSON_STRING_INVALID},
      {"{\"a\":1.}", JSON_STRING_INVALID},
      {"{\"a\":\"x\ny\"}", JSON_STRING_INVALID},
      {"", JSON_STRING_INVALID},
      {"   ", JSON_STRING_INCOMPLETE},
      {"{", JSON_STRING_INCOMPLETE},
      {"{\"a\":1", JSON_STRING_INCOMPLETE},
      {"{\"a\":\"xy", JSON_STRING_INCOMPLETE},
      {"{\"a\":\"\\", JSON_STRING_INCOMPLETE},
      {"{\"a\":[1,2", JSON_STRING_INCOMPLETE},
      {"{\"a\":tr", JSON_STRING_INCOMPLETE},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text, nullptr), c.result) << c.text;
}

TEST(JsonTokenizer, LengthBoundsTheText) {
  // The object closes only past the given length: never read beyond it.
  const std::string text = "{\"a\":\"1\"}";
  std::vector<JsonToken> tokens(10);
  for (size_t n = 0; n < text.size(); ++n) {
    // The copy holds exactly n characters with no terminator, so the parser can rely on the length
    // alone.
    std::vector<char> copy(text.begin(), text.begin() + static_cast<long>(n));
    EXPECT_LT(parse_json(copy.data(), static_cast<int>(n), tokens.data(), 10), 0) << n;
  }
  EXPECT_EQ(parse_json(text.data(), static_cast<int>(text.size()), tokens.data(), 10), 9);
  EXPECT_EQ(parse_json(nullptr, 5, tokens.data(), 10), JSON_STRING_INVALID);
  EXPECT_EQ(parse_json(text.data(), 9, nullptr, 10), JSON_STRING_INVALID);
  EXPECT_EQ(parse_json(text.data(), 9, tokens.data(), 0), JSON_STRING_INVALID);
}

TEST(JsonTokenizer, TokenArrayMustHoldTheEndToken) {
  // Object + 49 pairs + end = 100 tokens: fits exactly; one pair more fails.
  std::string text = "{";
  for (int i = 0; i < 49; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  std::vector<Tok> toks;
  EXPECT_GT(Parse(text + "}", &toks), 0);
  EXPECT_EQ(toks.size(), 100u);
  EXPECT_EQ(Parse(text + ",\"x\":1}", nullptr), JSON_TOKEN_ARRAY_TOO_SMALL);
  // Even {} needs two slots, the object and the end token.
  EXPECT_EQ(Parse("{}", nullptr, 1), JSON_TOKEN_ARRAY_TOO_SMALL);
}

TEST(JsonTokenizer, NestingIsBounded) {
  std::string deep = "{\"a\":";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  deep += "}";
  EXPECT_EQ(Parse(deep, nullptr), JSON_STRING_INVALID);
  std::string ok = "{\"a\":";
  // The root object uses one level, so kJsonMaxDepth - 1 arrays reach the limit exactly.
  for (int i = 0; i < kJsonMaxDepth - 1; ++i) ok += "[";
  for (int i = 0; i < kJsonMaxDepth - 1; ++i) ok += "]";
  ok += "}";
  EXPECT_GT(Parse(ok, nullptr), 0);
}
