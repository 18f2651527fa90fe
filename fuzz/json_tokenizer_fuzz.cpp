// parse_json on arbitrary bytes: every token must lie inside the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/json/JsonTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the length is caught.
  std::vector<char> text(data, data + size);
  JsonToken tokens[100];
  const int n = parse_json(text.data(), static_cast<int>(size), tokens, 100);
  if (n <= 0) return 0;
  if (static_cast<size_t>(n) > size) abort();
  const char* begin = text.data();
  for (int i = 0; i < 100; ++i) {
    const JsonToken& t = tokens[i];
    if (t.ptr < begin || t.len < 0 || t.ptr + t.len > begin + n) abort();
    if (t.num_desc < 0 || i + t.num_desc >= 100) abort();
    if (t.type == JSON_TYPE_EOF) return 0;
  }
  abort();  // no end token
}
