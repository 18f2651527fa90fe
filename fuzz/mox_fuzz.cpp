// Decodes arbitrary bytes through the Mox reader: records with nested records,
// lists of records, numbers and strings, and the skipping of unknown fields.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"

namespace {

struct Leaf : loam::MoxStructBase {
  int8_t c = 0;
  int16_t s = 0;
  bool b = true;
  uint32_t u = 0;
  double d = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(c, 0, false);
    is.read(s, 1, true);
    is.read(b, 2, false);
    is.read(u, 3, false);
    is.read(d, 4, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(c, 0);
    os.write(s, 1);
    os.write(b, 2);
    os.write(u, 3);
    os.write(d, 4);
  }
};

struct Node : loam::MoxStructBase {
  int32_t id = 0;
  std::string name;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::vector<std::string> names;
  std::vector<int64_t> numbers;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(id, 0, true);
    is.read(name, 1, false);
    is.read(leaf, 2, false);
    is.read(leaves, 3, false);
    is.read(names, 4, false);
    is.read(numbers, 20, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(id, 0);
    os.write(name, 1);
    os.write(leaf, 2);
    os.write(leaves, 3);
    os.write(names, 4);
    os.write(numbers, 20);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Top-level message: a record, a list of records, a number and a string.
  Node node;
  std::vector<Node> nodes;
  bool topOk = false;
  try {
    loam::MoxInputStream<loam::BufferReader> is(data, size);
    node.readFrom(is);
    is.read(nodes, 5, false);
    int64_t n = 0;
    is.read(n, 6, false);
    std::string s;
    is.read(s, 7, false);
    topOk = true;
  } catch (const loam::MoxDecodeException&) {
  }
  // What decoded must encode and decode again to the same record.
  if (topOk) {
    loam::MoxOutputStream<loam::BufferWriter> os;
    node.writeTo(os);
    loam::MoxInputStream<loam::BufferReader> again(os.buffer().data(), os.buffer().length());
    Node copy;
    copy.readFrom(again);
    if (copy.id != node.id || copy.name != node.name || copy.leaves.size() != node.leaves.size() ||
        copy.names != node.names || copy.numbers != node.numbers) {
      __builtin_trap();
    }
  }
  // Plain skipping over the same bytes.
  try {
    loam::MoxInputStream<loam::BufferReader> is(data, size);
    is.skipToTag(200);
    is.skipToStructEnd();
  } catch (const loam::MoxDecodeException&) {
  }
  return 0;
}
