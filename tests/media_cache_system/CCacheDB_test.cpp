/*
 * Stores cache items in a SQLite file through CCacheDB, reads them back and checks values, result
 * codes and order. CCacheItem carries the data: SetFileSize derives block size, block count and an
 * empty bitset, and SetBlock marks blocks that Insert then saves as a blob. A field mask decides
 * which columns a find fills or an update writes. RawQuery opens the same file by itself, so
 * stored bytes and column types can be checked without the class under test. The last two cases
 * exercise CCacheItem alone.
 */
#include "media_cache_system/CCacheDB.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "media_cache_system/MCSError.h"
#include "publiclib/pi/utility/cBitset.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "support/TempDir.h"

namespace NXMediaCacheSystem {
namespace {

using publiclib::cSmartPtr;

// Uses EXPECT_EQ because the fatal ASSERT forms cannot be used in a function that returns a value.
// After a failed Init the caller still gets an object.
cSmartPtr<CCacheDB> OpenDb(const std::string& path) {
  cSmartPtr<CCacheDB> db = new CCacheDB();
  EXPECT_EQ(db->Init(path), errOK);
  return db;
}

publiclib::iMemory* Bytes(const std::string& s) {
  publiclib::iMemory* m = publiclib::piCreateMemory(s.size());
  memcpy(m->Ptr(), s.data(), s.size());
  return m;
}

// One value by raw SQL on the database file, bypassing the index class.
std::string RawQuery(const std::string& path, const std::string& sql) {
  // Opened read-only, so a wrong path cannot create a database. Only the first column is read and
  // rows are joined with "|". An error gives an empty string, the same as no rows.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (!out.empty()) out += "|";
        const unsigned char* t = sqlite3_column_text(st, 0);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    // Also reached when the prepare failed; st is then null, which SQLite accepts. The close below
    // likewise runs after a failed open.
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return out;
}

CCacheItem FullItem(const std::string& id) {
  CCacheItem it;
  it.cacheId = id;
  it.tag = 7;
  it.targetPath = "/data/" + id;
  it.fileType = 3;
  // Has to come before tptData and SetBlock, because a new size drops the TPT and starts with an
  // empty bitset.
  it.SetFileSize(13 * 32 * 1024 - 5);  // 13 blocks of 32 KiB: a 2-byte bitset
  it.tptData = Bytes("T");
  it.SetBlock(0);
  it.SetBlock(12);
  it.extXmlInfo = "<x a='1'/>";
  it.createTime = 1700000000123LL;
  return it;
}

TEST(CCacheDB, EveryColumnRoundTripsAndBlobRulesHold) {
  testsupport::TempDir dir;
  const std::string path = dir / "db/sub/mcs.db";  // directories made on the way
  cSmartPtr<CCacheDB> db = OpenDb(path);
  const CCacheItem in = FullItem("video-1");
  ASSERT_EQ(db->Insert(in), errOK);

  CCacheItem out;
  ASSERT_EQ(db->FindByCacheId(out, "video-1", FIELD_ALL), errOK);
  EXPECT_EQ(out.cacheId, "video-1");
  EXPECT_EQ(out.tag, 7);
  EXPECT_EQ(out.targetPath, "/data/video-1");
  EXPECT_EQ(out.fileType, 3);
  EXPECT_EQ(out.fileSize, 13 * 32 * 1024 - 5);
  EXPECT_EQ(out.blockCount, 13);
  EXPECT_EQ(out.blockSize, 32 * 1024);
  EXPECT_EQ(out.extXmlInfo, "<x a='1'/>");
  EXPECT_EQ(out.createTime, 1700000000123LL);
  ASSERT_FALSE(out.tptData.IsNull());
  EXPECT_EQ(std::string(static_cast<char*>(out.tptData->Ptr()), out.tptData->Size()), "T");
  ASSERT_FALSE(out.blkBitSet.IsNull());
  ASSERT_EQ(out.blkBitSet->Size(), 2u);
  // Bits run from the top of each byte. Block 12 is bit 4 of byte 1, and 0x80 shifted right by 4
  // is 0x08.
  EXPECT_EQ(out.blkBitSet->Data()[0], 0x80);  // block 0 is the top bit
  EXPECT_EQ(out.blkBitSet->Data()[1], 0x08);  // block 12
  EXPECT_EQ(RawQuery(path, "SELECT hex(blkBitSet) FROM CacheTable_1"), "8008");
  EXPECT_EQ(RawQuery(path, "SELECT segInfo IS NULL FROM CacheTable_1"), "1");

  // The mask chooses what is read; the rest stays as in a new item.
  CCacheItem part;
  ASSERT_EQ(db->FindByCacheId(part, "video-1", FIELD_TAG | FIELD_TARGET_PATH), errOK);
  EXPECT_EQ(part.tag, 7);
  EXPECT_EQ(part.targetPath, "/data/video-1");
  // Empty although the row was found by this very id, because FIELD_CACHE_ID is not in the mask.
  EXPECT_EQ(part.cacheId, "");
  EXPECT_TRUE(part.tptData.IsNull());

  // Blobs longer than 1048575 bytes read back as none; 1048575 itself does.
  CCacheItem big = FullItem("big");
  // One byte over the limit. The insert itself succeeds; the blob is left out only when it is
  // read.
  big.tptData = publiclib::piCreateMemory(1048576);
  ASSERT_EQ(db->Insert(big), errOK);
  CCacheItem edge = FullItem("edge");
  edge.tptData = publiclib::piCreateMemory(1048575);
  ASSERT_EQ(db->Insert(edge), errOK);
  CCacheItem got;
  ASSERT_EQ(db->FindByCacheId(got, "big", FIELD_ALL), errOK);
  EXPECT_TRUE(got.tptData.IsNull());
  ASSERT_EQ(db->FindByCacheId(got, "edge", FIELD_ALL), errOK);
  ASSERT_FALSE(got.tptData.IsNull());
  EXPECT_EQ(got.tptData->Size(), 1048575u);

  // An item without TPT or bitset stores NULL and reads back as none.
  CCacheItem bare;
  bare.cacheId = "bare";
  ASSERT_EQ(db->Insert(bare), errOK);
  // got still holds the TPT and bitset of "edge", so this also shows that a NULL column clears
  // what the item held before.
  ASSERT_EQ(db->FindByCacheId(got, "bare", FIELD_ALL), errOK);
  EXPECT_TRUE(got.tptData.IsNull());
  EXPECT_TRUE(got.blkBitSet.IsNull());
  EXPECT_EQ(got.targetPath, "");

  int64_t total = -1;
  ASSERT_EQ(db->GetAllCacheFilesize(total), errOK);
  // Three full items were inserted; "bare" adds nothing to the sum.
  EXPECT_EQ(total, 3 * (13 * 32 * 1024 - 5));
}

TEST(CCacheDB, IdsWithSqlMetacharactersAreOnlyData) {
  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> db = OpenDb(dir / "mcs.db");
  ASSERT_EQ(db->Insert(FullItem("other")), errOK);
  // Quotes, a statement separator, comment marks and printf conversions would each change a
  // statement that was put together from text. Every id goes through insert, update, find and
  // delete.
  const std::string ids[] = {"it's", "a;DROP TABLE CacheTable_1;", "x' OR '1'='1", "-- c /* d */",
                             "%s%n"};
  for (const std::string& id : ids) {
    CCacheItem it = FullItem(id);
    ASSERT_EQ(db->Insert(it), errOK) << id;
    // The other row keeps tag 7, so an update that reached too many rows would show in the last
    // check.
    it.tag = 99;
    ASSERT_EQ(db->Update(it, FIELD_TAG), errOK) << id;
    CCacheItem got;
    ASSERT_EQ(db->FindByCacheId(got, id, FIELD_ALL), errOK) << id;
    EXPECT_EQ(got.cacheId, id);
    EXPECT_EQ(got.tag, 99);
    ASSERT_EQ(db->Delete(id), errOK) << id;
    EXPECT_EQ(db->FindByCacheId(got, id, FIELD_ALL), errRecordNotFound) << id;
  }
  std::vector<CCacheItem> rows;
  ASSERT_EQ(db->FindAll(rows, FIELD_ALL), errOK);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cacheId, "other");
  EXPECT_EQ(rows[0].tag, 7);
}

TEST(CCacheDB, ResultCodes) {
  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> closed = new CCacheDB();
  std::vector<CCacheItem> rows;
  CCacheItem item = FullItem("a");
  int64_t total = 5;
  // Nothing works before Init.
  EXPECT_EQ(closed->Insert(item), errDbNotInit);
  EXPECT_EQ(closed->Update(item, FIELD_ALL), errDbNotInit);
  EXPECT_EQ(closed->Delete("a"), errDbNotInit);
  EXPECT_EQ(closed->FindAll(rows, FIELD_ALL), errDbNotInit);
  EXPECT_EQ(closed->FindByTag(rows, 1, FIELD_ALL), errDbNotInit);
  EXPECT_EQ(closed->FindByCacheId(item, "a", FIELD_ALL), errDbNotInit);
  // The empty id is refused before the missing database is noticed, hence a different code from
  // the line above.
  EXPECT_EQ(closed->FindByCacheId(item, "", FIELD_ALL), errParamInvalid);
  EXPECT_EQ(closed->Find_OrderByCreateTime(rows, true, 0, 1, FIELD_ALL), errDbNotInit);
  EXPECT_EQ(closed->GetAllCacheFilesize(total), errDbNotInit);
  EXPECT_EQ(closed->InitTable(), errDbNotInit);
  EXPECT_EQ(closed->Init(""), errParamInvalid);

  // A file where the directory should be: 29. A directory as the path: 31,
  // and the failed handle is not kept.
  std::ofstream(dir / "plain") << "x";
  EXPECT_EQ(closed->Init(dir / "plain/sub/mcs.db"), errCreateDirFailed);
  EXPECT_EQ(closed->Init(dir.path()), errSqliteOpenErr);
  // Shows that the failed open left the object in its state before Init.
  EXPECT_EQ(closed->Insert(item), errDbNotInit);

  cSmartPtr<CCacheDB> db = OpenDb(dir / "mcs.db");
  EXPECT_EQ(db->GetAllCacheFilesize(total), errOK);
  EXPECT_EQ(total, 0);  // empty table sums to NULL
  EXPECT_EQ(db->FindAll(rows, FIELD_ALL), errRecordNotFound);
  EXPECT_TRUE(rows.empty());
  CCacheItem empty;
  EXPECT_EQ(db->Insert(empty), errParamInvalid);
  EXPECT_EQ(db->Update(empty, FIELD_ALL), errParamInvalid);
  // Update reports a missing row as an error, while Delete of a missing row counts as success.
  EXPECT_EQ(db->Update(item, FIELD_TAG), errSqlNotEffect);  // no such row
  EXPECT_EQ(db->Delete("a"), errOK);                        // no such row either
  ASSERT_EQ(db->Insert(item), errOK);
  EXPECT_EQ(db->Insert(item), errSqlStepError);  // Insert never replaces
  EXPECT_EQ(db->Update(item, 0), errFeildIsEmpty);
  // segInfo has no value in an item, so a mask with that field alone leaves nothing to write, just
  // like the mask 0.
  EXPECT_EQ(db->Update(item, FIELD_SEG_INFO), errFeildIsEmpty);
  EXPECT_EQ(db->FindByWhere(rows, "", 0), errFeildIsEmpty);
  EXPECT_EQ(db->FindByTag(rows, 8, FIELD_ALL), errRecordNotFound);
  ASSERT_EQ(db->FindByTag(rows, 7, FIELD_CACHE_ID), errOK);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cacheId, "a");
  EXPECT_EQ(db->Update(item, FIELD_ALL), errOK);  // rewrites cacheId with itself
  EXPECT_EQ(db->BindToStmt(nullptr, FieldMap()), errParamInvalid);
  FieldMap none;
  EXPECT_EQ(db->GetFromStmt(nullptr, none), errParamInvalid);
}

TEST(CCacheDB, CreateTimeOrderWithOffsets) {
  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> db = OpenDb(dir / "mcs.db");
  for (int i = 0; i < 12; ++i) {
    // 5 and 12 share no factor, so i * 5 % 12 gives each number from 0 to 11 once, in the order 0,
    // 5, 10, 3, 8 and so on. Insertion order therefore cannot pass for time order.
    CCacheItem it;
    it.cacheId = "id" + std::to_string((i * 5) % 12);  // ids not in time order
    it.createTime = 1000 + (i * 5) % 12;
    ASSERT_EQ(db->Insert(it), errOK);
  }
  auto times = [](const std::vector<CCacheItem>& rows) {
    std::vector<int64_t> t;
    for (const auto& r : rows) t.push_back(r.createTime - 1000);
    return t;
  };
  std::vector<CCacheItem> rows;
  // The flag false means newest first; the two numbers are the rows to skip and the rows to
  // return.
  ASSERT_EQ(db->Find_OrderByCreateTime(rows, false, 0, 10, FIELD_ALL), errOK);
  EXPECT_EQ(times(rows), (std::vector<int64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
  // Skips times 0 and 1, then returns three rows.
  ASSERT_EQ(db->Find_OrderByCreateTime(rows, true, 2, 3, FIELD_ALL), errOK);
  EXPECT_EQ(times(rows), (std::vector<int64_t>{2, 3, 4}));
  // A negative offset together with a count of 0 returns every row.
  ASSERT_EQ(db->Find_OrderByCreateTime(rows, true, -1, 0, FIELD_ALL), errOK);
  EXPECT_EQ(rows.size(), 12u);
  EXPECT_EQ(db->Find_OrderByCreateTime(rows, true, 20, 3, FIELD_ALL), errRecordNotFound);
}

TEST(CCacheDB, DeclaredTypesAndReopenKeepRows) {
  testsupport::TempDir dir;
  const std::string path = dir / "mcs.db";
  {
    cSmartPtr<CCacheDB> db = OpenDb(path);
    ASSERT_EQ(db->Insert(FullItem("kept")), errOK);
    // A second Init on an open object must keep the row already stored. The scope ends after it,
    // so the file is opened afresh by another object below.
    ASSERT_EQ(db->Init(path), errOK);  // reopening the same path closes and reopens
  }
  // The declared types are compared letter by letter. SQLite gives a column integer affinity when
  // its type contains "INT", so these columns hold numbers under this spelling.
  EXPECT_EQ(RawQuery(path, "SELECT name || ':' || type FROM pragma_table_info('CacheTable_1')"),
            "cacheId:TEXT|tag:INTERGER|fileType:INTERGER|targetPath:TEXT|fileSize:INTERGER|"
            "blockCount:INTERGER|blockSize:INTERGER|tptData:BLOB|blkBitSet:BLOB|segInfo:TEXT|"
            "extXmlInfo:TEXT|createTime:INTERGER");
  cSmartPtr<CCacheDB> db = OpenDb(path);
  CCacheItem got;
  ASSERT_EQ(db->FindByCacheId(got, "kept", FIELD_ALL), errOK);
  EXPECT_EQ(got.tag, 7);
  EXPECT_TRUE(got.HasBlock(12));
}

TEST(CCacheItem, SetFileSizeTable) {
  // The sizes lie on and just past the limits where the block size grows. 0x200000 bytes make 64
  // blocks of 32 KiB; one byte more switches to 64 KiB, and 32 full blocks plus that byte give 33.
  const struct {
    int64_t size;
    int32_t blockSize;
    int32_t blockCount;
  } cases[] = {
      {1, 32 * 1024, 1},
      {0x200000, 32 * 1024, 64},
      {0x200001, 64 * 1024, 33},
      {0x1400000, 64 * 1024, 320},
      {0xC800001, 512 * 1024, 401},
      {0x40000000, 1024 * 1024, 1024},
      {0xFD000000LL, 2 * 1024 * 1024, 2024},
      {0xFD000001LL, 4 * 1024 * 1024, 1013},
  };
  for (const auto& c : cases) {
    CCacheItem it;
    it.SetFileSize(c.size);
    EXPECT_EQ(it.fileSize, c.size);
    EXPECT_EQ(it.blockSize, c.blockSize) << c.size;
    EXPECT_EQ(it.blockCount, c.blockCount) << c.size;
    ASSERT_FALSE(it.blkBitSet.IsNull());
    // Rounds up to whole bytes: 33 blocks need 5.
    EXPECT_EQ(it.blkBitSet->Size(), static_cast<uint64_t>((c.blockCount + 7) / 8));
    EXPECT_EQ(it.blkBitSet->GetBitsSet(), 0u);
  }

  CCacheItem it;
  it.SetFileSize(0x200000);
  it.SetBlock(3);
  it.tptData = Bytes("tpt");
  // Kept to compare addresses: the same pointer afterwards shows that the bitset was not replaced
  // by an equal one.
  publiclib::iBitset* bits = it.blkBitSet.Get();
  it.SetFileSize(0x200000);  // same size: nothing changes
  it.SetFileSize(0);
  it.SetFileSize(-5);                                 // negative: refused
  it.SetFileSize(4LL * 1024 * 1024 * INT32_MAX + 1);  // block count past 32 bits: refused
  EXPECT_EQ(it.fileSize, 0x200000);
  EXPECT_EQ(it.blkBitSet.Get(), bits);
  EXPECT_TRUE(it.HasBlock(3));
  EXPECT_FALSE(it.tptData.IsNull());
  it.SetFileSize(0x200001);  // a new size drops the TPT and starts all clear
  EXPECT_TRUE(it.tptData.IsNull());
  EXPECT_FALSE(it.HasBlock(3));
}

TEST(CCacheItem, AllBlockSetNeedsTheFirstCountBits) {
  CCacheItem it;
  it.SetFileSize(10 * 32 * 1024);  // 10 blocks, 2 bytes
  EXPECT_FALSE(it.AllBlockSet());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(it.SetBlock(i));
  EXPECT_TRUE(it.AllBlockSet());
  EXPECT_TRUE(it.LayoutMatchesSize());
  // 10 blocks take two bytes, which hold bits 0 to 15, so 16 is the first index outside.
  EXPECT_FALSE(it.SetBlock(16));  // outside the bitset
  EXPECT_FALSE(it.HasBlock(-1));

  // Stored bitsets: ten set bits, but one of them past the count.
  const struct {
    std::vector<uint8_t> bytes;
    bool complete;
    bool layout;
  } stored[] = {
      {{0xFF, 0xC0}, true, true},
      {{0xFF, 0xA0}, false, false},  // block 9 clear, stray bit 10 set
      {{0xFF}, false, false},        // shorter than the count
      {{0xFF, 0xC0, 0x00}, true, false},
  };
  // 0xFF 0xC0 sets bits 0 to 9. 0xFF 0xA0 also has ten set bits, but they include 10 and miss 9,
  // so counting set bits would not be enough. A third byte leaves the item complete, yet the
  // length no longer fits 10 blocks.
  for (const auto& s : stored) {
    it.blkBitSet = publiclib::piCreateBitsetEx(s.bytes.data(), s.bytes.size());
    EXPECT_EQ(it.AllBlockSet(), s.complete);
    EXPECT_EQ(it.LayoutMatchesSize(), s.layout);
  }
  // A new item has no bitset, so these calls must return false instead of using a null pointer.
  CCacheItem none;
  EXPECT_FALSE(none.AllBlockSet());
  EXPECT_FALSE(none.SetBlock(0));
  EXPECT_FALSE(none.ClearBlock());
}

}  // namespace
}  // namespace NXMediaCacheSystem
