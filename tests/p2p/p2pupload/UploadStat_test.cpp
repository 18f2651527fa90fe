// The upload statistics table on a database in a temporary directory.
#include "p2p/p2pupload/UploadStat.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CachePaths.h"
#include "support/TempDir.h"

namespace {

// Runs each case on a new database file in its own temporary directory. UploadStat is called
// through static functions, so the open table is shared state: SetUp opens it and TearDown closes
// it before `dir` is destroyed.
class UploadStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // The directory must exist before Init, which fails when a parent directory is missing (see
    // the last check of ClosedTableAnswersFalse).
    ASSERT_EQ(mkdir(dir.Sub("db").c_str(), 0755), 0);
    path = cachepaths::DbPath(dir.path(), cachepaths::kUploadStatDb);
    ASSERT_TRUE(UploadStat::Init(path.c_str())) << path;
  }
  void TearDown() override { UploadStat::Deinit(); }

  testsupport::TempDir dir;
  // Kept so that a test can open a second connection to the same file.
  std::string path;
};

TEST_F(UploadStatTest, ClosedTableAnswersFalse) {
  // SetUp has opened the table, so it is closed here first.
  UploadStat::Deinit();
  std::vector<uint64_t> ids{9};
  UploadStatItem item;
  EXPECT_FALSE(UploadStat::AddUploadRecord(1, "k", 0, 0, 0, 0));
  EXPECT_FALSE(UploadStat::AccumulateUpload(1, 0, 0));
  EXPECT_FALSE(UploadStat::DeleteRecord(1));
  EXPECT_FALSE(UploadStat::GetUploadItemByFileID(1, item));
  EXPECT_FALSE(UploadStat::GetFileIDsByWeight(true, 0, 10, ids));
  // The count has no failure value: a closed table and an empty one both give 0.
  EXPECT_EQ(UploadStat::GetTotalRecordCount(), 0);
  // A repeated close succeeds, so the Deinit in TearDown does no harm after this test.
  EXPECT_TRUE(UploadStat::Deinit());
  EXPECT_FALSE(UploadStat::Init(nullptr));
  EXPECT_FALSE(UploadStat::Init(""));
  EXPECT_FALSE(UploadStat::Init((dir.path() + "/missing/dir/x.db").c_str()));
}

// The table's own CREATE text, and a row read back as it was inserted.
TEST_F(UploadStatTest, RowsRoundTripAndDuplicatesFail) {
  // A separate read-only connection reads the schema while UploadStat keeps its own open.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name='tb_upload_stat_v1'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // SQLite keeps the CREATE text as written, so the spelling INTERGER is part of the match. It
  // contains INT, which still gives the column integer affinity. The text pointer is valid only
  // until the statement is finalized.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
               "CREATE TABLE tb_upload_stat_v1 (fileID TEXT PRIMARY KEY,cacheID TEXT,createTime "
               "INTERGER,lastUploadTime INTERGER,uploadSum INTERGER,weight REAL)");
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);

  // Above the signed 64-bit maximum. As a signed value, big - 1 has the bits of -617, so reading
  // it back shows that the upper half of the range survives.
  const uint64_t big = 18446744073709551000ull;
  // The quote in the key would end a string literal if it were pasted into the SQL text.
  ASSERT_TRUE(UploadStat::AddUploadRecord(big, "key'); DROP TABLE x;--", 1000, 2000, big - 1, 1.5));
  EXPECT_FALSE(UploadStat::AddUploadRecord(big, "other", 1, 1, 1, 1));
  EXPECT_FALSE(UploadStat::AddUploadRecord(0, "k", 1, 1, 1, 1));
  EXPECT_FALSE(UploadStat::AddUploadRecord(5, "", 1, 1, 1, 1));
  EXPECT_FALSE(UploadStat::AddUploadRecord(5, nullptr, 1, 1, 1, 1));
  UploadStatItem item;
  ASSERT_TRUE(UploadStat::GetUploadItemByFileID(big, item));
  EXPECT_EQ(item.fileID, big);
  EXPECT_EQ(item.cacheID, "key'); DROP TABLE x;--");
  EXPECT_EQ(item.createTime, 1000u);
  EXPECT_EQ(item.lastUploadTime, 2000u);
  EXPECT_EQ(item.uploadSum, big - 1);
  EXPECT_EQ(item.weight, 1.5);
  // The duplicate, the zero id and the empty and null keys left no row behind.
  EXPECT_EQ(UploadStat::GetTotalRecordCount(), 1);
  EXPECT_FALSE(UploadStat::GetUploadItemByFileID(7, item));
  EXPECT_TRUE(UploadStat::DeleteRecord(7));  // no row: still true
  EXPECT_TRUE(UploadStat::DeleteRecord(big));
  EXPECT_EQ(UploadStat::GetTotalRecordCount(), 0);
}

// The weight is (sum + bytes) / (whole days from creation to last upload + 1) in integers, plus
// 52428800 on the first day. Fourth day: 1048576 / 4 = 262144; second day: 3 / 2 = 1. With the
// last upload before creation, only the 52428800 remains.
TEST_F(UploadStatTest, WeightRule) {
  const struct {
    const char* name;
    uint64_t created, lastUpload, sum, bytes;
    double weight;
  } cases[] = {
      {"first day", 1000, 1000, 0, 1048576, 53477376.0},
      {"fourth day", 1000, 1000 + 3 * 86400, 0, 1048576, 262144.0},
      {"second day, integer division", 1000, 1000 + 86400, 3, 0, 1.0},
      {"last upload before creation", 5000, 4000, 7, 999999, 52428800.0},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(UploadStat::AddUploadRecord(id, "k", c.created, c.lastUpload, c.sum, 0));
    // The weight uses the lastUploadTime stored before this call; 777777 replaces it only
    // afterwards. Counted up to 777777, the fourth-day case would divide by 9 instead of 4.
    ASSERT_TRUE(UploadStat::AccumulateUpload(id, 777777, c.bytes));
    UploadStatItem item;
    ASSERT_TRUE(UploadStat::GetUploadItemByFileID(id, item));
    EXPECT_EQ(item.weight, c.weight);
    EXPECT_EQ(item.uploadSum, c.sum + c.bytes);
    EXPECT_EQ(item.lastUploadTime, 777777u);
    ++id;
  }
  EXPECT_FALSE(UploadStat::AccumulateUpload(999, 1, 1));  // nothing is inserted
  EXPECT_EQ(UploadStat::GetTotalRecordCount(), 4);
}

TEST_F(UploadStatTest, IdListsFollowTheirColumnOffsetAndDirection) {
  // The stale 42 shows that the list is cleared even when the query returns false.
  std::vector<uint64_t> ids{42};
  EXPECT_FALSE(UploadStat::GetFileIDsByWeight(true, 0, 10, ids));
  EXPECT_TRUE(ids.empty());
  // id: createTime, lastUploadTime, weight
  ASSERT_TRUE(UploadStat::AddUploadRecord(11, "a", 30, 100, 0, 2.5));
  ASSERT_TRUE(UploadStat::AddUploadRecord(12, "b", 10, 300, 0, 0.5));
  ASSERT_TRUE(UploadStat::AddUploadRecord(13, "c", 20, 200, 0, 9.0));
  typedef bool (*Query)(bool, int, int, std::vector<uint64_t>&);
  // In either direction the three columns give three different orders, so sorting by the wrong one
  // is noticed. The offset applies after sorting: ascending weight is 12, 11, 13, and from 1 that
  // leaves 11, 13. SQLite takes a negative LIMIT as no limit, yet a negative count must list
  // nothing.
  const struct {
    const char* name;
    Query query;
    bool desc;
    int offset, count;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"weight desc", &UploadStat::GetFileIDsByWeight, true, 0, 10, {13, 11, 12}},
      {"weight asc from 1", &UploadStat::GetFileIDsByWeight, false, 1, 10, {11, 13}},
      {"created asc, 2", &UploadStat::GetFileIDsByCreateTime, false, 0, 2, {12, 13}},
      {"created desc", &UploadStat::GetFileIDsByCreateTime, true, 0, 3, {11, 13, 12}},
      {"last upload desc from 2", &UploadStat::GetFileIDsByLastUploadTime, true, 2, 5, {11}},
      {"last upload asc", &UploadStat::GetFileIDsByLastUploadTime, false, 0, 3, {11, 13, 12}},
      {"past the end", &UploadStat::GetFileIDsByLastUploadTime, false, 3, 3, {}},
      {"count 0", &UploadStat::GetFileIDsByWeight, false, 0, 0, {}},
      {"negative count", &UploadStat::GetFileIDsByWeight, false, 0, -1, {}},
      {"most negative count", &UploadStat::GetFileIDsByCreateTime, true, 0, INT32_MIN, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ids.assign(1, 42);
    // The result is true exactly when at least one id is listed.
    EXPECT_EQ(c.query(c.desc, c.offset, c.count, ids), !c.ids.empty());
    EXPECT_EQ(ids, c.ids);
  }
  // A huge count lists what is there without reserving for it.
  EXPECT_TRUE(UploadStat::GetFileIDsByWeight(true, 0, INT32_MAX, ids));
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
