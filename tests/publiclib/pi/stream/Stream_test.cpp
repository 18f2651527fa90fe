/*
 * Checks the stream interface against its two implementations: a memory stream, which is a fixed
 * window over a counted memory block, and a file stream, which forwards to a file object. Typed
 * writes and reads are compared with literal bytes, then the limits are probed: short reads, full
 * windows, seeks out of range, refused factory arguments and blocks that shrink under a stream.
 * Smart pointers own the streams, since the factories return objects with a count of zero. Tests
 * of failed preconditions capture stderr, because a failed assertion prints a line and the call
 * then returns an error value.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "publiclib/pi/file/cFile.h"
#include "publiclib/pi/stream/cFileStream.h"
#include "publiclib/pi/stream/cMemoryStream.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "support/PiAssertCapture.h"
#include "support/TempDir.h"

using namespace publiclib;
using testsupport::HasAssertLine;
using testsupport::StderrOf;

namespace {

// Rewinds before reading so the result covers the whole stream whatever the offset was, and
// rewinds again so the caller can read typed values from the start. The byte-order test depends on
// that second rewind. An empty stream skips the read, as an empty vector may have a null data
// pointer and Read asserts on a null buffer.
std::vector<uint8_t> Bytes(iStream* s) {
  std::vector<uint8_t> out(static_cast<size_t>(s->GetSize()));
  s->Seek(0, PI_STREAM_SEEK_BEGIN);
  if (!out.empty()) s->Read(out.data(), out.size());
  s->Seek(0, PI_STREAM_SEEK_BEGIN);
  return out;
}

// One row of the byte-order table. The size of bytes does triple duty: it is the capacity of the
// stream, the expected result of write, and the length of the content compared afterwards.
struct ByteOrderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::function<int64_t(iStream*)> write;
  // Reads the value back and tells whether it equals what was written.
  std::function<bool(iStream*)> readBack;
};

}  // namespace

TEST(StreamTest, TypedOperationsByteOrderTable) {
  // Values are chosen so that a swapped order shows: 258 is 0x0102, so big-endian gives 01 02 and
  // little-endian 02 01. The float rows pin little-endian IEEE 754 layout: 1.0f is 0x3F800000 and
  // is stored as 00 00 80 3F. Read defaults of 0 differ from the values written, so a failed read
  // cannot pass for a good one.
  const std::vector<ByteOrderCase> cases = {
      {"I8",
       {0xF9},
       [](iStream* s) { return s->WriteI8(-7); },
       [](iStream* s) { return s->ReadI8(0) == -7; }},
      {"U8",
       {0xAB},
       [](iStream* s) { return s->WriteU8(0xAB); },
       [](iStream* s) { return s->ReadU8(0) == 0xAB; }},
      {"U16BE 258",
       {0x01, 0x02},
       [](iStream* s) { return s->WriteU16BE(258); },
       [](iStream* s) { return s->ReadU16BE(0) == 258; }},
      {"U16LE 258",
       {0x02, 0x01},
       [](iStream* s) { return s->WriteU16LE(258); },
       [](iStream* s) { return s->ReadU16LE(0) == 258; }},
      {"I16BE",
       {0xFF, 0xFE},
       [](iStream* s) { return s->WriteI16BE(-2); },
       [](iStream* s) { return s->ReadI16BE(0) == -2; }},
      {"I16LE",
       {0xFE, 0xFF},
       [](iStream* s) { return s->WriteI16LE(-2); },
       [](iStream* s) { return s->ReadI16LE(0) == -2; }},
      {"U32BE 1",
       {0, 0, 0, 1},
       [](iStream* s) { return s->WriteU32BE(1); },
       [](iStream* s) { return s->ReadU32BE(0) == 1; }},
      {"U32LE",
       {0x04, 0x03, 0x02, 0x01},
       [](iStream* s) { return s->WriteU32LE(0x01020304); },
       [](iStream* s) { return s->ReadU32LE(0) == 0x01020304u; }},
      {"I32BE",
       {0x80, 0, 0, 0},
       [](iStream* s) { return s->WriteI32BE(std::numeric_limits<int32_t>::min()); },
       [](iStream* s) { return s->ReadI32BE(0) == std::numeric_limits<int32_t>::min(); }},
      {"I32LE",
       {0xFF, 0xFF, 0xFF, 0xFF},
       [](iStream* s) { return s->WriteI32LE(-1); },
       [](iStream* s) { return s->ReadI32LE(0) == -1; }},
      {"I64BE 1",
       {0, 0, 0, 0, 0, 0, 0, 1},
       [](iStream* s) { return s->WriteI64BE(1); },
       [](iStream* s) { return s->ReadI64BE(0) == 1; }},
      {"I64LE",
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       [](iStream* s) { return s->WriteI64LE(-2); },
       [](iStream* s) { return s->ReadI64LE(0) == -2; }},
      {"U64BE",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       [](iStream* s) { return s->WriteU64BE(0x0102030405060708ull); },
       [](iStream* s) { return s->ReadU64BE(0) == 0x0102030405060708ull; }},
      {"U64LE",
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81},
       [](iStream* s) { return s->WriteU64LE(0x8102030405060708ull); },
       [](iStream* s) { return s->ReadU64LE(0) == 0x8102030405060708ull; }},
      {"F32 1.0",
       {0x00, 0x00, 0x80, 0x3F},
       [](iStream* s) { return s->WriteF32(1.0f); },
       [](iStream* s) { return s->ReadF32(0.0f) == 1.0f; }},
      {"F64 1.0",
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
       [](iStream* s) { return s->WriteF64(1.0); },
       [](iStream* s) { return s->ReadF64(0.0) == 1.0; }},
  };
  for (const ByteOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is exactly as large as the value, so End() after the write, and again after the
    // read, proves that the operation moved the offset by the full width.
    cSmartPtr<iStream> s(piCreateMemoryStream(c.bytes.size()));
    ASSERT_FALSE(s.IsNull());
    EXPECT_EQ(static_cast<int64_t>(c.bytes.size()), c.write(s.Get()));
    EXPECT_TRUE(s->End());
    EXPECT_EQ(c.bytes, Bytes(s.Get()));
    EXPECT_TRUE(c.readBack(s.Get()));
    EXPECT_TRUE(s->End());
  }
}

// A typed read that finds too few bytes returns the caller's default but still uses up what was
// there. With one byte left, ReadI16LE(-7) gives -7 and moves the offset from 0 to 1, so it can't
// be retried at the same place without a seek.
TEST(StreamTest, ShortTypedReadGivesDefaultAndConsumes) {
  const uint8_t one[1] = {0x55};
  cSmartPtr<iStream> s(piCreateMemoryStreamCopy(one, 1));
  ASSERT_FALSE(s.IsNull());
  EXPECT_EQ(-7, s->ReadI16LE(-7));
  EXPECT_TRUE(s->End());
  EXPECT_EQ(1, s->GetOffset());
  EXPECT_EQ(0x1234u, s->ReadU32BE(0x1234u));
  EXPECT_EQ(2.5, s->ReadF64(2.5));
  // A typed write on a full stream returns Write's -1.
  EXPECT_EQ(-1, s->WriteU16LE(1));
}

TEST(StreamTest, MemoryWindowDoesNotGrow) {
  cSmartPtr<iStream> s(piCreateMemoryStream(4));
  ASSERT_FALSE(s.IsNull());
  EXPECT_EQ(4, s->GetSize());
  // Six bytes offered to a window of four are cut to four, and the short count is returned. Once
  // the window is full, a further write gives -1 instead of 0.
  EXPECT_EQ(4, s->Write("abcdef", 6));
  EXPECT_EQ(-1, s->Write("g", 1));
  EXPECT_EQ(4, s->GetSize());
  EXPECT_EQ(0, s->Seek(0, PI_STREAM_SEEK_BEGIN));
  EXPECT_EQ(-1, s->Write("x", 0));  // a write of 0 bytes is refused too
  char buf[10] = {0};
  EXPECT_EQ(4, s->Read(buf, 10));
  EXPECT_EQ(std::string("abcd"), std::string(buf, 4));
  // Reading at the end is not an error: it returns 0, as does a read of zero bytes. This is unlike
  // Write, which answers -1 in both situations.
  EXPECT_EQ(0, s->Read(buf, 10));
  EXPECT_EQ(0, s->Read(buf, 0));
  EXPECT_TRUE(s->End());

  // The null-buffer checks must not move the stream: after the refused write the offset is still
  // the 0 set by the seek.
  int64_t r = 0;
  std::string err = StderrOf([&] { r = s->Read(NULL, 1); });
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(HasAssertLine(err, "pBuffer != NULL")) << err;
  s->Seek(0, PI_STREAM_SEEK_BEGIN);
  err = StderrOf([&] { r = s->Write(NULL, 2); });
  EXPECT_EQ(-1, r);
  EXPECT_EQ(0, s->GetOffset());
}

// Origin 1 counts from the start, 2 from the current position, and 3 backwards from the last byte.
// In a window of 4, origin 3 gives 3 - offset: offset 0 lands on 3, offset 3 on 0, and offset -1
// on 4. Results are clamped to 0..4, and an unknown origin returns -1.
TEST(StreamTest, MemorySeekStaysInsideWindow) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t from;  // position before the seek
    int64_t offset;
    int origin;
    int64_t expected;  // result and new position (-1: position unchanged)
  };
  // The kMin and kMax rows guard the arithmetic: 3 + kMax or the negation of kMin would overflow
  // int64_t, so the implementation must clamp without computing such a sum directly.
  const Case cases[] = {
      {0, 2, 1, 2},    {0, 10, 1, 4},   {0, 4, 1, 4},    {2, -1, 1, 0},   {2, kMin, 1, 0},
      {2, kMax, 1, 4}, {1, 2, 2, 3},    {1, 3, 2, 4},    {3, 10, 2, 4},   {3, -2, 2, 1},
      {3, -3, 2, 0},   {3, -4, 2, 0},   {3, kMin, 2, 0}, {3, kMax, 2, 4}, {0, 0, 3, 3},
      {0, 3, 3, 0},    {0, 4, 3, 0},    {0, 100, 3, 0},  {0, kMax, 3, 0}, {0, -1, 3, 4},
      {0, -100, 3, 4}, {0, kMin, 3, 4}, {2, 1, 9, -1},   {2, 1, 0, -1},
  };
  cSmartPtr<iStream> s(piCreateMemoryStream(4));
  ASSERT_FALSE(s.IsNull());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "from " << c.from << " Seek(" << c.offset << ", " << c.origin << ")");
    ASSERT_EQ(c.from, s->Seek(c.from, PI_STREAM_SEEK_BEGIN));
    EXPECT_EQ(c.expected, s->Seek(c.offset, c.origin));
    // A refused seek must leave the position alone, so {2, 1, 9, -1} still expects offset 2.
    EXPECT_EQ(c.expected < 0 ? c.from : c.expected, s->GetOffset());
    // Whatever the position, reads and writes stay inside the window.
    char buf[8];
    // From position 3 one byte remains and from position 4 none, so the eight-byte request returns
    // 4 - pos.
    const int64_t pos = s->GetOffset();
    EXPECT_EQ(4 - pos, s->Read(buf, sizeof(buf)));
    EXPECT_EQ(4, s->GetOffset());
    EXPECT_TRUE(s->End());
  }
}

TEST(StreamTest, EmptyWindowSeeksLandOnZero) {
  cSmartPtr<iMemory> mem(piCreateMemory(8));
  // Start equal to end is a legal window of size 0. It has no last byte, so seeks from the end
  // must also clamp to 0 instead of going to -1.
  cSmartPtr<iStream> s(piCreateMemoryStreamEx(mem.Get(), 3, 3));
  ASSERT_FALSE(s.IsNull());
  EXPECT_EQ(0, s->GetSize());
  EXPECT_TRUE(s->End());
  for (int origin = 1; origin <= 3; ++origin) {
    for (int64_t offset : {-5, -1, 0, 1, 5}) {
      EXPECT_EQ(0, s->Seek(offset, origin)) << offset << "," << origin;
    }
  }
  char c;
  EXPECT_EQ(0, s->Read(&c, 1));
  EXPECT_EQ(-1, s->Write("x", 1));
  EXPECT_EQ(0, s->ReadU8(0));
}

TEST(StreamTest, MemoryStreamExWindowsShareOneBlock) {
  cSmartPtr<iMemory> mem(piCreateMemory(8));
  ASSERT_FALSE(mem.IsNull());
  // The windows are half-open, [2, 5) and [4, 8), and overlap in byte 4 of the block. The count of
  // 3 is the smart pointer plus the two streams.
  cSmartPtr<iStream> a(piCreateMemoryStreamEx(mem.Get(), 2, 5));
  cSmartPtr<iStream> b(piCreateMemoryStreamEx(mem.Get(), 4, 8));
  ASSERT_FALSE(a.IsNull());
  ASSERT_FALSE(b.IsNull());
  EXPECT_EQ(3, mem->GetRefCount());
  EXPECT_EQ(3, a->GetSize());
  // Three of the four bytes fit, at block offsets 2, 3 and 4. The Z at offset 4 is therefore the
  // first byte seen through b, and b's next byte is a real 0, not the default 7.
  EXPECT_EQ(3, a->Write("XYZW", 4));
  EXPECT_EQ(0, memcmp("\0\0XYZ\0\0\0", mem->Ptr(), 8));
  EXPECT_EQ('Z', b->ReadU8(0));
  EXPECT_EQ(0u, b->ReadU8(7));

  // The stream keeps its block alive.
  iMemory* raw = mem.Get();
  // From here raw is a plain pointer that stays valid just as long as one of the streams holds the
  // block, so the counts are read before a goes out of scope.
  mem = NULL;
  EXPECT_EQ(2, raw->GetRefCount());
  b = NULL;
  EXPECT_EQ(1, raw->GetRefCount());
}

TEST(StreamTest, MemoryStreamExRefusesBadWindows) {
  cSmartPtr<iMemory> mem(piCreateMemory(8));
  cMemoryStream* s = NULL;
  std::string err = StderrOf([&] { s = piCreateMemoryStreamEx(NULL, 0, 0); });
  EXPECT_EQ(nullptr, s);
  EXPECT_TRUE(HasAssertLine(err, "pMemory != NULL")) << err;

  struct Window {
    uint64_t start, end;
  };
  // Covers an end past the block, a start after the end, and 9..9, which is empty but lies outside
  // the eight bytes. The count checked after the loop shows that a refused window leaves no
  // reference behind.
  for (const Window& w : {Window{0, 9}, Window{8, 9}, Window{5, 4}, Window{9, 9},
                          Window{0, std::numeric_limits<uint64_t>::max()}}) {
    err = StderrOf([&] { s = piCreateMemoryStreamEx(mem.Get(), w.start, w.end); });
    EXPECT_EQ(nullptr, s) << w.start << ".." << w.end;
    EXPECT_NE(std::string::npos, err.find("piAssert failed:")) << err;
  }
  EXPECT_EQ(1, mem->GetRefCount());
  cSmartPtr<iStream> whole(piCreateMemoryStreamEx(mem.Get(), 0, 8));
  EXPECT_FALSE(whole.IsNull());
  EXPECT_EQ(8, whole->GetSize());
}

TEST(StreamTest, ShrunkOrDetachedBlockIsNotReadPastItsEnd) {
  cSmartPtr<iMemory> mem(piCreateMemory(64));
  cSmartPtr<iStream> s(piCreateMemoryStreamEx(mem.Get(), 16, 64));
  ASSERT_FALSE(s.IsNull());
  // The block now ends at 8, before the window's start at 16. The stream has to compare its window
  // with the block's present size on each access; bounds checked at creation alone would let it
  // touch freed memory.
  ASSERT_TRUE(mem->Resize(8));
  char buf[4];
  int64_t r = 0;
  StderrOf([&] { r = s->Read(buf, sizeof(buf)); });
  EXPECT_EQ(-1, r);
  StderrOf([&] { r = s->Write("ab", 2); });
  EXPECT_EQ(-1, r);
  EXPECT_EQ(0, s->GetOffset());

  cSmartPtr<iMemory> other(piCreateMemory(4));
  cSmartPtr<iStream> t(piCreateMemoryStreamEx(other.Get(), 0, 4));
  // Detach hands the buffer to the caller, who must free it, and leaves the block object empty
  // while t still refers to it.
  free(other->Detach());
  StderrOf([&] { r = t->Read(buf, sizeof(buf)); });
  EXPECT_EQ(-1, r);
}

TEST(StreamTest, MemoryFactoriesPreconditions) {
  cMemoryStream* s = NULL;
  std::string err = StderrOf([&] { s = piCreateMemoryStream(0); });
  EXPECT_EQ(nullptr, s);
  EXPECT_TRUE(HasAssertLine(err, "luSize > 0")) << err;
  err = StderrOf([&] { s = piCreateMemoryStreamCopy(NULL, 3); });
  EXPECT_EQ(nullptr, s);
  EXPECT_TRUE(HasAssertLine(err, "pszData != NULL")) << err;
  err = StderrOf([&] { s = piCreateMemoryStreamCopy("abc", 0); });
  EXPECT_EQ(nullptr, s);
  EXPECT_TRUE(HasAssertLine(err, "luSize > 0")) << err;

  char source[3] = {'a', 'b', 'c'};
  s = piCreateMemoryStreamCopy(source, 3);
  ASSERT_NE(nullptr, s);
  // The factory result has no owner yet, so it must be put in a smart pointer to be released.
  EXPECT_EQ(0, s->GetRefCount());
  cSmartPtr<iStream> hold(s);
  source[0] = 'z';  // the stream owns a copy
  EXPECT_EQ('a', hold->ReadU8(0));
  EXPECT_EQ(0, hold->Seek(0, 1));
  EXPECT_EQ(1, hold->WriteU8('q'));
  EXPECT_EQ('z', source[0]);
}

TEST(StreamTest, FileStreamForwardsToFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "data.bin";
  cSmartPtr<iStream> s(piCreateFileStream(path.c_str(), PI_FILE_READ | PI_FILE_WRITE));
  ASSERT_FALSE(s.IsNull());
  EXPECT_EQ(0, s->GetSize());
  EXPECT_TRUE(s->End());
  EXPECT_EQ(4, s->WriteU32BE(0x01020304));
  EXPECT_EQ(8, s->WriteF64(1.0));
  EXPECT_EQ(12, s->GetSize());
  EXPECT_TRUE(s->End());
  // Unlike a memory stream, a file stream grows and seeks with the file's
  // own arithmetic.
  EXPECT_EQ(12, s->Seek(0, PI_STREAM_SEEK_END));
  // Seeking to the end of a file lands on 12, one past the last byte, where a memory stream of
  // that size would land on 11.
  EXPECT_TRUE(s->End());
  EXPECT_EQ(-1, s->Seek(1, 9));
  EXPECT_EQ(12, s->GetOffset());
  EXPECT_EQ(0, s->Seek(0, PI_STREAM_SEEK_BEGIN));
  EXPECT_EQ(0x01020304u, s->ReadU32BE(0));
  // The first read leaves the offset at 4, so this moves to 8, halfway through the double. Its
  // bytes are 00 00 00 00 00 00 F0 3F, and the last four read as little-endian give 0x3FF00000.
  EXPECT_EQ(8, s->Seek(4, PI_STREAM_SEEK_CURRENT));
  EXPECT_EQ(0x3FF00000u, s->ReadU32LE(0));
  EXPECT_EQ(7u, s->ReadU8(7));  // at the end: the default
  EXPECT_TRUE(s->Flush());
}

TEST(StreamTest, FileStreamFactories) {
  testsupport::TempDir dir;
  EXPECT_EQ(nullptr, piCreateFileStream((dir / "missing").c_str(), PI_FILE_READ));

  cFileStream* s = NULL;
  std::string err = StderrOf([&] { s = piCreateFileStreamEx(NULL); });
  EXPECT_EQ(nullptr, s);
  EXPECT_TRUE(HasAssertLine(err, "pFile != NULL")) << err;

  cSmartPtr<iFile> file(piCreateFile((dir / "f").c_str(), PI_FILE_READ | PI_FILE_WRITE));
  ASSERT_FALSE(file.IsNull());
  ASSERT_EQ(3, file->Write("xyz", 3));
  {
    // The stream shares the file object rather than reopening it: it starts at the file's offset
    // of 3 and adds one reference. Dropping the stream returns the count to 1 and must leave the
    // file open for its other holder.
    cSmartPtr<iStream> fs(piCreateFileStreamEx(file.Get()));
    ASSERT_FALSE(fs.IsNull());
    EXPECT_EQ(2, file->GetRefCount());
    EXPECT_EQ(3, fs->GetOffset());                  // the file's own offset
    EXPECT_EQ(3, fs->Seek(0, PI_STREAM_SEEK_END));  // the file's end, not its last byte
  }
  EXPECT_EQ(1, file->GetRefCount());
  EXPECT_TRUE(file->IsOpen());
}
