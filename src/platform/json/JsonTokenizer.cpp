/*
 * Checks and tokenizes one JSON object by recursive descent, in a single forward pass and without
 * allocating. parse_json sets up a Parser over the caller's text and token array; parseContainer
 * and parseValue then call each other for nested values, sharing the read position and the count
 * of used tokens. A negative result is a failure code and is passed straight up, ending the parse.
 * A container takes its token before its contents and fills in its length afterwards, which keeps
 * the tokens in document order.
 */
#include "platform/json/JsonTokenizer.h"

#include <string.h>

namespace {

struct Parser {
  const char* text;
  int len;
  int pos;
  JsonToken* tokens;
  int maxTokens;
  int used;

  bool atEnd() const { return pos >= len; }
  // Valid only while atEnd() is false: the text need not end in a zero byte, so a read at len
  // would leave the buffer.
  char cur() const { return text[pos]; }

  void skipBlanks() {
    while (pos < len &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
  }

  // Claims the next slot, always leaving one for the end token.
  int claim(int type, int start) {
    // With maxTokens 4, slots 0 to 2 can be claimed and slot 3 stays free: just enough for {"a":1}
    // and its end token.
    if (used >= maxTokens - 1) return JSON_TOKEN_ARRAY_TOO_SMALL;
    JsonToken& t = tokens[used];
    t.ptr = text + start;
    t.len = 0;
    t.num_desc = 0;
    t.type = type;
    return used++;
  }

  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Starts on the opening quote and ends past the closing one. The token is claimed only after the
  // whole string is scanned, so a cut string reports incomplete even when the array is full.
  int parseString() {
    ++pos;  // opening quote
    const int start = pos;
    while (true) {
      if (atEnd()) return JSON_STRING_INCOMPLETE;
      const char c = cur();
      if (c == '"') break;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return JSON_STRING_INVALID;
      if (c == '\\') {
        ++pos;
        if (atEnd()) return JSON_STRING_INCOMPLETE;
        const char e = cur();
        if (e == 'u') {
          // Ends on the fourth hex digit, not past it; the shared ++pos below steps over it, as it
          // does for one-letter escapes.
          for (int i = 0; i < 4; ++i) {
            ++pos;
            if (atEnd()) return JSON_STRING_INCOMPLETE;
            if (!isHex(cur())) return JSON_STRING_INVALID;
          }
        } else if (strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          // strchr also matches the terminating zero of its set, so a zero byte after the
          // backslash needs its own test.
          return JSON_STRING_INVALID;
        }
      }
      ++pos;
    }
    const int idx = claim(JSON_TYPE_STRING, start);
    if (idx < 0) return idx;
    tokens[idx].len = pos - start;
    ++pos;  // closing quote
    return 0;
  }

  // Digits of a number; at least one.
  int digits() {
    if (atEnd()) return JSON_STRING_INCOMPLETE;
    if (!isDigit(cur())) return JSON_STRING_INVALID;
    while (pos < len && isDigit(cur())) ++pos;
    return 0;
  }

  // Sign, digits, then optional fraction and exponent, each needing a digit: {"a":1.} is invalid,
  // while a text ending right after "1." is incomplete.
  int parseNumber() {
    const int start = pos;
    if (cur() == '-') ++pos;
    int r = digits();
    if (r < 0) return r;
    if (pos < len && cur() == '.') {
      ++pos;
      if ((r = digits()) < 0) return r;
    }
    if (pos < len && (cur() == 'e' || cur() == 'E')) {
      ++pos;
      if (pos < len && (cur() == '+' || cur() == '-')) ++pos;
      if ((r = digits()) < 0) return r;
    }
    // The object always continues after a value, so a number running into
    // the end of the text is incomplete.
    if (atEnd()) return JSON_STRING_INCOMPLETE;
    const int idx = claim(JSON_TYPE_NUMBER, start);
    if (idx < 0) return idx;
    tokens[idx].len = pos - start;
    return 0;
  }

  // Does not look at what follows the word: in [nullx] the literal succeeds and parseContainer
  // refuses the x.
  int parseLiteral(const char* word, int type) {
    const int n = static_cast<int>(strlen(word));
    const int start = pos;
    for (int i = 0; i < n; ++i, ++pos) {
      if (atEnd()) return JSON_STRING_INCOMPLETE;
      if (cur() != word[i]) return JSON_STRING_INVALID;
    }
    const int idx = claim(type, start);
    if (idx < 0) return idx;
    tokens[idx].len = n;
    return 0;
  }

  int parseValue(int depth) {
    skipBlanks();
    if (atEnd()) return JSON_STRING_INCOMPLETE;
    switch (cur()) {
      case '{':
        return parseContainer(depth, true);
      case '[':
        return parseContainer(depth, false);
      case '"':
        return parseString();
      case 't':
        return parseLiteral("true", JSON_TYPE_TRUE);
      case 'f':
        return parseLiteral("false", JSON_TYPE_FALSE);
      case 'n':
        return parseLiteral("null", JSON_TYPE_NULL);
      default:
        if (cur() == '-' || isDigit(cur())) return parseNumber();
        return JSON_STRING_INVALID;
    }
  }

  // An object ({"key": value, ...}) or an array ([value, ...]).
  int parseContainer(int depth, bool object) {
    // The top object has depth 0, so 32 nested levels pass and the 33rd is refused. This also
    // bounds the recursion on the stack.
    if (depth >= kJsonMaxDepth) return JSON_STRING_INVALID;
    const int start = pos;
    const int idx = claim(object ? JSON_TYPE_OBJECT : JSON_TYPE_ARRAY, start);
    if (idx < 0) return idx;
    const char close = object ? '}' : ']';
    ++pos;
    skipBlanks();
    if (atEnd()) return JSON_STRING_INCOMPLETE;
    if (cur() != close) {
      while (true) {
        int r;
        if (object) {
          skipBlanks();
          if (atEnd()) return JSON_STRING_INCOMPLETE;
          if (cur() != '"') return JSON_STRING_INVALID;
          if ((r = parseString()) < 0) return r;
          skipBlanks();
          if (atEnd()) return JSON_STRING_INCOMPLETE;
          if (cur() != ':') return JSON_STRING_INVALID;
          ++pos;
        }
        if ((r = parseValue(depth + 1)) < 0) return r;
        skipBlanks();
        if (atEnd()) return JSON_STRING_INCOMPLETE;
        if (cur() == ',') {
          // After a comma another member is required: in [1,] the next round meets the bracket in
          // parseValue and fails as invalid.
          ++pos;
          continue;
        }
        if (cur() == close) break;
        return JSON_STRING_INVALID;
      }
    }
    ++pos;  // closing bracket
    tokens[idx].len = pos - start;
    // Counts descendants at every level, keys included: for {"a":[1,2]} the object gets 4 and the
    // array 2. Adding num_desc + 1 to a token's index therefore skips its whole subtree.
    tokens[idx].num_desc = used - idx - 1;
    return 0;
  }
};

}  // namespace

int parse_json(const char* text, int length, JsonToken* tokens, int maxTokens) {
  if (text == nullptr || tokens == nullptr || length <= 0 || maxTokens <= 0)
    return JSON_STRING_INVALID;
  Parser p{text, length, 0, tokens, maxTokens, 0};
  p.skipBlanks();
  if (p.atEnd()) return JSON_STRING_INCOMPLETE;
  if (p.cur() != '{') return JSON_STRING_INVALID;
  const int r = p.parseContainer(0, true);
  if (r < 0) return r;
  // In bounds because claim never hands out the last slot.
  JsonToken& end = tokens[p.used];
  end.ptr = text + p.pos;
  end.len = 0;
  end.num_desc = 0;
  end.type = JSON_TYPE_EOF;
  return p.pos;
}
