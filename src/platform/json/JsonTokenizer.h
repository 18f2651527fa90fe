// A small JSON tokenizer for the flat key/value answers of the configuration
// services. It does not build a tree: it fills a caller's array with tokens in
// document order, each pointing into the caller's text, so keys and values
// can be walked in the order the server wrote them.
//
// Plain functions, no state, no lock; any thread. The text is length-bounded
// (it need not be zero-terminated) and never read past its length.
#pragma once

enum JsonTokenType {
  JSON_TYPE_EOF = 0,  // end of the token list
  JSON_TYPE_STRING = 1,
  JSON_TYPE_NUMBER = 2,
  JSON_TYPE_OBJECT = 3,
  JSON_TYPE_TRUE = 4,
  JSON_TYPE_FALSE = 5,
  JSON_TYPE_NULL = 6,
  JSON_TYPE_ARRAY = 7,
};

// parse_json failures.
enum {
  JSON_STRING_INVALID = -1,         // not JSON, or not an object at the top
  JSON_STRING_INCOMPLETE = -2,      // the text ends inside the object
  JSON_TOKEN_ARRAY_TOO_SMALL = -3,  // the tokens and the end token do not fit
};

struct JsonToken {
  const char* ptr;  // a string: the text inside the quotes (escapes kept as
                    // written); an object or array: from its opening to its
                    // closing bracket; otherwise the literal as written
  int len;
  int num_desc;  // tokens nested inside an object or array; 0 otherwise
  int type;      // JsonTokenType
};

// Deepest nesting of objects and arrays accepted.
constexpr int kJsonMaxDepth = 32;

// Tokenizes the object at the start of text (leading blanks allowed; anything
// after the object is ignored). Fills tokens[0..] with the object's own
// token, then every key and value in document order, then one
// JSON_TYPE_EOF token. Answers the number of bytes consumed up to and
// including the closing '}' (positive), or one of the negative codes above;
// a null text or array, or a length or array size of 0 or below, is
// JSON_STRING_INVALID. After a failure the array content is unspecified.
int parse_json(const char* text, int length, JsonToken* tokens, int maxTokens);
