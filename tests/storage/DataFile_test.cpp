/*
 * Drives DataFile through the whole life of a download: setting the size, writing blocks in any
 * order, resuming from the progress file, finishing under the final name and deleting. Until the
 * finish, data lives in a .tmp file and a .cfg file records which blocks are done; the central
 * rule is that a marked block has its bytes on disk. That rule is tried with a killed process,
 * with simulated power loss at every recorded point and with failing syncs. The remaining tests
 * cover refused names, path layouts, the .tpt side file and deletion. The save interval and the
 * disk operations are process-wide, so tests that change them put them back.
 */
#include "storage/DataFile.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "storage/DiskOps.h"
#include "storage/FileInfo.h"
#include "storage/StorageTestUtil.h"
#include "support/DiskRecorder.h"
#include "support/TempDir.h"

using storagetest::Exists;
using storagetest::ListDir;
using storagetest::ReadAll;
using storagetest::SizeOf;
using storagetest::StdoutOf;
using storagetest::WriteAll;

namespace {

// Three full blocks and a short one: 3 * 32768 + 1696 = 100000.
constexpr int64_t kSize = 100000;
constexpr uint32_t kBlock = 32768;
constexpr uint32_t kLast = 1696;

// Content of byte i of the test file: differs per block and per position.
std::string Content(uint64_t offset, uint64_t size) {
  std::string s(size, '\0');
  // The product repeats every 256 bytes and a block is a multiple of 256, so only the quotient
  // tells whole blocks apart: the first byte of block 1 is 1, that of block 2 is 2.
  for (uint64_t i = 0; i < size; ++i)
    s[i] = char(((offset + i) * 131 + (offset + i) / kBlock) & 0xFF);
  return s;
}

// The members are public because the step lambdas below reach them through a plain DataFileTest
// pointer, which a derived test class could not do with protected ones.
class DataFileTest : public ::testing::Test {
 public:
  std::string Dir() const { return dir_.path(); }
  std::string P(const std::string& name) const { return dir_ / name; }
  int Init(DataFile& f, const char* name = "v.mp4") {
    return f.Init(eFileFormat_MP4, "v", Dir().c_str(), 1, name);
  }
  int WriteBlock(DataFile& f, uint32_t index) {
    uint64_t offset = uint64_t(index) * kBlock;
    // Block 3 is the short last one; a full block there would run past the end of the file.
    uint64_t size = index == 3 ? kLast : kBlock;
    std::string data = Content(offset, size);
    uint64_t written = 0;
    return f.Write(offset, data.data(), size, written);
  }
  testsupport::TempDir dir_;
};

TEST_F(DataFileTest, LifeCycleFromSizeToFinish) {
  DataFile f;
  ASSERT_EQ(0, Init(f));
  EXPECT_FALSE(f.IsOpen());
  // Init alone creates nothing on disk. The two files appear with SetFileSize.
  EXPECT_TRUE(ListDir(Dir()).empty());

  std::string out = StdoutOf([&] { EXPECT_EQ(0, f.SetFileSize(kSize, 4, kBlock, kLast)); });
  EXPECT_EQ("", out);
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ((std::vector<std::string>{"v.mp4.cfg", "v.mp4.tmp"}), ListDir(Dir()));
  // The progress file has a fixed length: it is 57 bytes here for four blocks and again for two
  // blocks in the resume test.
  EXPECT_EQ(57, SizeOf(P("v.mp4.cfg")));

  // Shared by the steps as source of the refused writes and as target of the reads; two blocks
  // long for the read that spans blocks 0 and 1.
  std::string buf(2 * kBlock, '\0');
  uint64_t n = 0;
  struct Step {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture anything and get the fixture, file,
    // buffer and count as arguments.
    int (*run)(DataFileTest*, DataFile&, std::string&, uint64_t&);
    int expect;
  };
  // The steps run in order on one file and build on each other. Blocks 1, 3 and 0 get written,
  // which leaves only block 2 missing for the failed finish: bitmap 1101, 3 of 4.
  const Step steps[] = {
      {"end neither on a boundary nor at the end",
       [](DataFileTest*, DataFile& d, std::string& b, uint64_t& w) {
         // A write may stop only at a block boundary or at the end of the file, and 1000 is
         // neither.
         return d.Write(0, b.data(), 1000, w);
       },
       22},
      {"write past the end of the file",
       [](DataFileTest*, DataFile& d, std::string& b, uint64_t& w) {
         // Starts inside the file at 98304 but would end at 131072, past 100000.
         return d.Write(3 * kBlock, b.data(), kBlock, w);
       },
       22},
      {"write behind the end",
       [](DataFileTest*, DataFile& d, std::string& b, uint64_t& w) {
         return d.Write(4 * kBlock, b.data(), kBlock, w);
       },
       22},
      {"block 1",
       [](DataFileTest* t, DataFile& d, std::string&, uint64_t&) { return t->WriteBlock(d, 1); },
       0},
      {"read 0-1 with block 0 missing",
       [](DataFileTest*, DataFile& d, std::string& b, uint64_t& r) {
         // One missing block refuses the whole range, wherever it lies in it.
         return d.Read(0, &b[0], 2 * kBlock, r);
       },
       60004},
      {"unaligned read of an unfinished file",
       [](DataFileTest*, DataFile& d, std::string& b, uint64_t& r) {
         return d.Read(100, &b[0], 10, r);
       },
       22},
      {"read behind the blocks",
       [](DataFileTest*, DataFile& d, std::string& b, uint64_t& r) {
         return d.Read(4 * kBlock, &b[0], 10, r);
       },
       22},
      {"last block",
       [](DataFileTest* t, DataFile& d, std::string&, uint64_t&) { return t->WriteBlock(d, 3); },
       0},
      {"block 0",
       [](DataFileTest* t, DataFile& d, std::string&, uint64_t&) { return t->WriteBlock(d, 0); },
       0},
      {"finish with block 2 missing",
       [](DataFileTest*, DataFile& d, std::string&, uint64_t&) { return d.SetFinish(); }, 60008},
  };
  for (const Step& s : steps) {
    // Output is captured for each step separately, so the progress line is known to come from the
    // refused finish.
    std::string printed = StdoutOf([&] { EXPECT_EQ(s.expect, s.run(this, f, buf, n)) << s.what; });
    if (s.expect == 60008) {
      EXPECT_NE(std::string::npos, printed.find("bitmap:1101, 3 / 4  75.00%")) << printed;
    }
  }
  EXPECT_TRUE(f.IsFinishDownloadBlock(0));
  EXPECT_FALSE(f.IsFinishDownloadBlock(2));
  // An index past the last block answers false instead of failing.
  EXPECT_FALSE(f.IsFinishDownloadBlock(4));
  EXPECT_FALSE(f.IsFinishDownload());
  int64_t total = 0, done = 0;
  EXPECT_EQ(0, f.GetFileSize(total, done));
  EXPECT_EQ(kSize, total);
  // Two full blocks and the short one: 65536 + 1696 = 67232.
  EXPECT_EQ(2 * kBlock + kLast, uint64_t(done));
  ASSERT_EQ(0, f.Read(kBlock, &buf[0], kBlock, n));
  EXPECT_EQ(Content(kBlock, kBlock), buf.substr(0, kBlock));

  // Fills the last gap. The refused finish above left the file usable, so the same object can now
  // complete it.
  ASSERT_EQ(0, WriteBlock(f, 2));
  EXPECT_TRUE(f.IsFinishDownload());
  ASSERT_EQ(0, f.SetFinish());
  // Finishing gives the data its final name and removes the progress file.
  EXPECT_EQ((std::vector<std::string>{"v.mp4"}), ListDir(Dir()));
  EXPECT_EQ(Content(0, kSize), ReadAll(P("v.mp4")));
  ASSERT_EQ(0, f.Read(100, &buf[0], 50, n));  // any range once finished
  EXPECT_EQ(50u, n);
  EXPECT_EQ(Content(100, 50), buf.substr(0, 50));
  ASSERT_EQ(0, f.Close());
  // Even a finished file cannot be read through an object that has been closed.
  EXPECT_EQ(60003, f.Read(0, &buf[0], 10, n));

  DataFile again;  // a finished file opens read-only with its size
  ASSERT_EQ(0, Init(again));
  EXPECT_TRUE(again.IsFinishDownload());
  EXPECT_EQ(0, again.GetFileSize(total, done));
  EXPECT_EQ(kSize, done);
}

TEST_F(DataFileTest, ResumeAcrossObjectsAndRestartOnAnotherSize) {
  {
    DataFile f;
    ASSERT_EQ(0, Init(f));
    ASSERT_EQ(0, f.SetFileSize(kSize, 4, kBlock, kLast));
    ASSERT_EQ(0, WriteBlock(f, 0));
    ASSERT_EQ(0, WriteBlock(f, 2));
  }
  // The first object is destroyed before this one opens the same files, so whatever is known here
  // was read back from disk.
  DataFile f;
  ASSERT_EQ(0, Init(f));  // geometry from the progress file
  EXPECT_TRUE(f.IsOpen());
  EXPECT_TRUE(f.IsFinishDownloadBlock(0));
  EXPECT_FALSE(f.IsFinishDownloadBlock(1));
  EXPECT_TRUE(f.IsFinishDownloadBlock(2));
  // The same geometry keeps the existing blocks and prints nothing. The read below confirms that
  // block 2 survived.
  EXPECT_EQ("", StdoutOf([&] { EXPECT_EQ(0, f.SetFileSize(kSize, 4, kBlock, kLast)); }));
  std::string buf(kBlock, '\0');
  uint64_t n = 0;
  ASSERT_EQ(0, f.Read(2 * kBlock, &buf[0], kBlock, n));
  EXPECT_EQ(Content(2 * kBlock, kBlock), buf);

  // Another geometry makes the old blocks meaningless, so both files are started again and the
  // change is printed. The match is on the start of the output only.
  std::string out = StdoutOf([&] { EXPECT_EQ(0, f.SetFileSize(2 * kBlock, 2, kBlock, kBlock)); });
  EXPECT_EQ(0u, out.find("DataFile::SetFileSize filesize not match, delete old data! "
                         "old(filesize:100000 blockNum:4 blockSize:32768 lastBlockSize:1696), "
                         "new(filesize:65536 blockNum:2 blockSize:32768 lastBlockSize:32768)"));
  EXPECT_FALSE(f.IsFinishDownloadBlock(0));
  EXPECT_EQ(0, SizeOf(P("v.mp4.tmp")));
  EXPECT_EQ(57, SizeOf(P("v.mp4.cfg")));
  // Old files are renamed before they are deleted; no renamed one may stay behind.
  for (const std::string& name : ListDir(Dir())) EXPECT_EQ(std::string::npos, name.find(".del_"));
}

TEST_F(DataFileTest, StrayOrDamagedSideFilesStartOver) {
  struct Case {
    const char* what;
    bool tmp;
    std::string cfg;  // "-" for none
  };
  const Case cases[] = {
      {".tmp without .cfg", true, "-"},
      {"empty .cfg", true, ""},
      {"cut .cfg", true, std::string(40, 'x')},
  };
  // Each round ends with Delete and an empty directory, so no case inherits files from the one
  // before.
  for (const Case& c : cases) {
    WriteAll(P("v.mp4.tmp"), "old data");
    if (c.cfg != "-") WriteAll(P("v.mp4.cfg"), c.cfg);
    DataFile f;
    ASSERT_EQ(0, Init(f)) << c.what;
    // Unusable leftovers do not make Init fail. The file just stays closed until SetFileSize
    // supplies the geometry, and the old data is dropped then.
    EXPECT_FALSE(f.IsOpen()) << c.what;
    EXPECT_FALSE(f.IsFinishDownload()) << c.what;
    ASSERT_EQ(0, f.SetFileSize(kSize, 4, kBlock, kLast)) << c.what;
    EXPECT_EQ(0, SizeOf(P("v.mp4.tmp"))) << c.what;
    EXPECT_EQ(57, SizeOf(P("v.mp4.cfg"))) << c.what;
    ASSERT_EQ(0, f.Delete());
    EXPECT_TRUE(ListDir(Dir()).empty()) << c.what;
  }
  DataFile f;
  ASSERT_EQ(0, Init(f));
  EXPECT_EQ(22, f.SetFileSize(kSize, 4, kBlock, 0));
  // Two full blocks and 1696 bytes make 67232, not 100000. The geometry is checked before any file
  // is created.
  EXPECT_EQ(22, f.SetFileSize(kSize, 3, kBlock, kLast));  // blocks do not add up
  EXPECT_TRUE(ListDir(Dir()).empty());
}

TEST_F(DataFileTest, KilledWriterResumesWithEveryMarkedBlockIntact) {
  constexpr uint32_t kBlocks = 256;
  constexpr uint32_t kSmall = 4096;
  const int64_t size = int64_t(kBlocks) * kSmall;
  // The fill byte is the index itself, which is unique for 256 blocks, and every 64th byte varies
  // with its position, so misplaced or torn data shows.
  auto content = [](uint32_t index) {
    std::string s(kSmall, char(index));
    for (uint32_t i = 0; i < kSmall; i += 64) s[i] = char(i / 64 + index * 7);
    return s;
  };
  std::vector<uint32_t> order(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) order[i] = i;
  // The fixed seed repeats the same order on every run. Shuffling leaves gaps between the marked
  // blocks, which a sequential writer would not.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  // The writer signals half-way through its first pass; blocked before the
  // fork so that the signal waits for sigtimedwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Progress saved after every write: the kill may land between any data
    // write, data sync and progress rewrite.
    DataFile::SetSaveIntervalMs(0);
    DataFile f;
    // Leaves through _exit so that the child does not run the parent's test teardown, which would
    // include the temporary directory they share.
    if (f.Init(eFileFormat_MP4, "k", Dir().c_str(), 1, "k.mp4") != 0) _exit(1);
    if (f.SetFileSize(size, kBlocks, kSmall, kSmall) != 0) _exit(2);
    for (int round = 0;; ++round) {  // writes until killed
      for (uint32_t i = 0; i < kBlocks; ++i) {
        std::string data = content(order[i]);
        uint64_t written = 0;
        // Sent before write number 128, when 128 blocks have been written and saved. The lower
        // bound on marked blocks further down rests on this.
        if (round == 0 && i == kBlocks / 2) kill(getppid(), SIGUSR1);
        f.Write(uint64_t(order[i]) * kSmall, data.data(), kSmall, written);
        if (round == 0 && i >= kBlocks / 2) usleep(500);  // a wide window for the kill
      }
    }
  }
  struct timespec limit = {10, 0};
  // Returns the signal number, or -1 after ten seconds. The result is asserted only once the child
  // has been killed and reaped, so a failure leaves no writer running.
  int got = sigtimedwait(&set, nullptr, &limit);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(SIGUSR1, got);

  DataFile f;
  ASSERT_EQ(0, f.Init(eFileFormat_MP4, "k", Dir().c_str(), 1, "k.mp4"));
  ASSERT_TRUE(f.IsOpen());
  uint32_t marked = 0;
  std::string buf(kSmall, '\0');
  for (uint32_t index = 0; index < kBlocks; ++index) {
    // Unmarked blocks may hold anything, as the kill can fall between a data write and its
    // progress save. Only marked ones promise their content.
    if (!f.IsFinishDownloadBlock(index)) continue;
    ++marked;
    uint64_t n = 0;
    ASSERT_EQ(0, f.Read(uint64_t(index) * kSmall, &buf[0], kSmall, n));
    ASSERT_EQ(kSmall, n);
    ASSERT_EQ(content(index), buf) << "block " << index;
  }
  EXPECT_GE(marked, kBlocks / 2);
  // The survivor must also be completable: the gaps are filled, the file finished and every byte
  // compared.
  for (uint32_t index = 0; index < kBlocks; ++index) {
    if (f.IsFinishDownloadBlock(index)) continue;
    std::string data = content(index);
    uint64_t written = 0;
    ASSERT_EQ(0, f.Write(uint64_t(index) * kSmall, data.data(), kSmall, written));
  }
  ASSERT_EQ(0, f.SetFinish());
  std::string whole = ReadAll(P("k.mp4"));
  ASSERT_EQ(uint64_t(size), whole.size());
  for (uint32_t index = 0; index < kBlocks; ++index)
    ASSERT_EQ(content(index), whole.substr(uint64_t(index) * kSmall, kSmall)) << index;
}

// Progress saved after every write, bits left unsaved at a close, a cleared
// bit, a resume and the finish: after a power loss at any point of the
// record, every block the progress file marks has its bytes on disk, and
// the final name comes only when every byte is there.
TEST_F(DataFileTest, PowerLossAtAnyCutKeepsEveryMarkedBlock) {
  constexpr uint32_t kBlocks = 64, kSmall = 4096;
  const int64_t size = int64_t(kBlocks) * kSmall;
  std::vector<uint32_t> order(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  auto write = [&](DataFile& f, uint32_t index) {
    std::string data = Content(uint64_t(index) * kSmall, kSmall);
    uint64_t written = 0;
    return f.Write(uint64_t(index) * kSmall, data.data(), kSmall, written);
  };
  // Created before the first DataFile so that the record includes the creation of the files.
  testsupport::DiskRecorder disk;
  {
    DataFile f;
    ASSERT_EQ(0, f.Init(eFileFormat_MP4, "p", Dir().c_str(), 1, "p.mp4"));
    ASSERT_EQ(0, f.SetFileSize(size, kBlocks, kSmall, kSmall));
    DataFile::SetSaveIntervalMs(0);  // a save after every write
    for (uint32_t i = 0; i < 24; ++i) ASSERT_EQ(0, write(f, order[i]));
    // A minute is far longer than the loop takes, so these 16 marks stay in memory and reach the
    // disk only through Close.
    DataFile::SetSaveIntervalMs(60000);  // then none until the close
    for (uint32_t i = 24; i < 40; ++i) ASSERT_EQ(0, write(f, order[i]));
    // Also takes back a mark that has already been saved, so the close has to write a cleared bit
    // as well as new ones.
    ASSERT_EQ(0, f.SetBlockFinish(order[0], false));
    ASSERT_EQ(0, f.Close());
  }
  DataFile f;
  ASSERT_EQ(0, f.Init(eFileFormat_MP4, "p", Dir().c_str(), 1, "p.mp4"));
  uint32_t marked = 0;
  for (uint32_t i = 0; i < kBlocks; ++i) marked += f.IsFinishDownloadBlock(i) ? 1 : 0;
  // 24 saved one by one, 16 saved by the close, one cleared: 24 + 16 - 1 = 39.
  EXPECT_EQ(39u, marked);  // the close saved what was unsaved
  // Writes the 25 blocks still unmarked: the 24 never written and the cleared one.
  for (uint32_t i = 0; i < kBlocks; ++i) {
    if (!f.IsFinishDownloadBlock(order[i])) {
      ASSERT_EQ(0, write(f, order[i]));
    }
  }
  ASSERT_EQ(0, f.SetFinish());
  // The interval is static and would otherwise carry over into later tests.
  DataFile::SetSaveIntervalMs(1000);
  int progressCuts = 0;
  // An empty string means that no cut broke the rule. The count that follows guards against an
  // empty proof: at least as many cuts as there were single saves must have had a progress file to
  // check.
  EXPECT_EQ("", disk.CheckEveryCut(uint64_t(size), kSmall, &Content, &progressCuts));
  EXPECT_GE(progressCuts, 24);
  EXPECT_EQ(Content(0, uint64_t(size)), ReadAll(P("p.mp4")));
}

// A data file whose syncs fail: no save, no finish and no close may mark a
// block on disk, and the final name never comes.
int FailDataSyncs(int fd) {
  char link[64], target[4096];
  // Finds the path behind the descriptor through /proc, since a sync call gets no name.
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  // readlink does not terminate its result, so the length is used, and n > 4 keeps the subtraction
  // in range. Only the data file fails; syncs of the progress file go through, which leaves the
  // order of the two as the thing under test.
  if (n > 4 && std::string(target, size_t(n)).compare(size_t(n) - 4, 4, ".tmp") == 0) {
    errno = EIO;
    return -1;
  }
  return fdatasync(fd);
}

TEST_F(DataFileTest, FailedDataSyncsNeverAdvanceTheProgress) {
  // Copies the current operations and swaps a single one, so everything else still reaches the
  // real disk.
  storage::DiskOps failing = storage::Disk();
  failing.fdatasync = &FailDataSyncs;
  storage::SetDiskOps(&failing);
  DataFile::SetSaveIntervalMs(0);
  {
    DataFile f;
    ASSERT_EQ(0, Init(f));
    ASSERT_EQ(0, f.SetFileSize(kSize, 4, kBlock, kLast));
    // Writes still succeed although the syncs behind their saves fail.
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(0, WriteBlock(f, i));
    EXPECT_TRUE(f.IsFinishDownload());  // in memory the blocks are there
    EXPECT_EQ(EIO, f.SaveProgress());
    EXPECT_EQ(EIO, f.SetFinish());
    EXPECT_TRUE(Exists(P("v.mp4.tmp")));
    EXPECT_FALSE(Exists(P("v.mp4")));
  }  // the destructor's close cannot sync either
  DataFile::SetSaveIntervalMs(1000);
  // Comes after the inner scope, so the destructor has already run against the failing sync. It
  // must also come before the local table goes out of scope.
  storage::SetDiskOps(nullptr);
  // Seeded with -1 so that the 0 expected below must have been stored. The progress file knows the
  // full size but marks no block.
  int64_t size = 0, onDisk = -1;
  ASSERT_EQ(0, DataFile::GetProgressSizes(eFileFormat_MP4, "v", Dir().c_str(), 1, "v.mp4", size,
                                          onDisk, nullptr));
  EXPECT_EQ(kSize, size);
  EXPECT_EQ(0, onDisk);
}

TEST_F(DataFileTest, NamesThatAreNotPlainAreRefused) {
  // Empty names, separators and a leading dot are refused, in Init as well as in the static
  // helpers that build paths or delete.
  const char* const names[] = {"", "a/b", "../v.mp4", ".hidden", ".", "..", "/etc/passwd"};
  for (const char* name : names) {
    DataFile f;
    EXPECT_EQ(22, f.Init(eFileFormat_MP4, "v", Dir().c_str(), 1, name)) << name;
    EXPECT_EQ(22, DataFile::DeleteClipFile(eFileFormat_MP4, "v", Dir().c_str(), 1, name)) << name;
    char buf[DataFile::kPathSize];
    EXPECT_EQ(22,
              DataFile::GetTPTFilePath(eFileFormat_MP4, "v", Dir().c_str(), name, buf, sizeof(buf)))
        << name;
    // A resource id becomes a directory in formats 2 and 3.
    for (eFileFormat format : {eFileFormat_ClipDir, eFileFormat_HLSDir}) {
      EXPECT_EQ(22, f.Init(format, name, Dir().c_str(), 1, "v.mp4")) << name;
      EXPECT_EQ(22, DataFile::GetClipFileDir(format, name, Dir().c_str(), 1, buf, sizeof(buf)))
          << name;
    }
  }
  DataFile f;
  const std::string longName(128, 'a');  // does not fit the name field
  EXPECT_EQ(22, f.Init(eFileFormat_MP4, "v", Dir().c_str(), 1, longName.c_str()));
  EXPECT_EQ(22, f.Init(eFileFormat_ClipDir, std::string(64, 'r').c_str(), Dir().c_str(), 1, "f"));
  // A long cache key only labels a flat file.
  EXPECT_EQ(0, f.Init(eFileFormat_MP4, std::string(120, 'k').c_str(), Dir().c_str(), 1, "k.mp4"));
  // Valid formats run from 1 to 3; these are the values just outside.
  EXPECT_EQ(22, f.Init(eFileFormat(0), "v", Dir().c_str(), 1, "v.mp4"));
  EXPECT_EQ(22, f.Init(eFileFormat(4), "v", Dir().c_str(), 1, "v.mp4"));
  EXPECT_EQ(22, f.Init(eFileFormat_MP4, "v", nullptr, 1, "v.mp4"));
  // Holds for the accepted Init as well, which touches no file before a size is set.
  EXPECT_TRUE(ListDir(Dir()).empty());
}

TEST_F(DataFileTest, PathsOfTheThreeLayouts) {
  struct Case {
    int format;
    uint32_t clip;
    const char* clipFile;
    const char* clipDir;
    const char* videoDir;
    const char* guide;
    const char* tpt;
  };
  // Format 1 is flat, format 2 has a directory per resource, and format 3 adds one per thirty
  // clips, counted from 1: clip 30 falls in r_1_30, clip 31 in r_31_60. The .tpt files are not
  // split that way and share one directory per resource. Directories of formats 2 and 3 end in a
  // slash, the flat one does not.
  const Case cases[] = {
      {1, 1, "/s/f.mp4.cfg", "/s", "/s", "/s/r.clipinfo", "/s/f.mp4.tpt"},
      {2, 7, "/s/r/f.mp4.cfg", "/s/r/", "/s/r/", "/s/r/r.clipinfo", "/s/r/tpt/f.mp4.tpt"},
      {3, 30, "/s/r/r_1_30/f.mp4.cfg", "/s/r/r_1_30/", "/s/r/", "/s/r/r.clipinfo",
       "/s/r/tpt/f.mp4.tpt"},
      {3, 31, "/s/r/r_31_60/f.mp4.cfg", "/s/r/r_31_60/", "/s/r/", "/s/r/r.clipinfo",
       "/s/r/tpt/f.mp4.tpt"},
  };
  char buf[DataFile::kPathSize];
  for (const Case& c : cases) {
    eFileFormat fmt = eFileFormat(c.format);
    ASSERT_EQ(0,
              DataFile::GetClipFilePath(fmt, "r", "/s", c.clip, "f.mp4", ".cfg", buf, sizeof(buf)));
    EXPECT_STREQ(c.clipFile, buf);
    ASSERT_EQ(0, DataFile::GetClipFileDir(fmt, "r", "/s", c.clip, buf, sizeof(buf)));
    EXPECT_STREQ(c.clipDir, buf);
    ASSERT_EQ(0, DataFile::GetGuideFileDir(fmt, "r", "/s", buf, sizeof(buf)));
    EXPECT_STREQ(c.videoDir, buf);
    ASSERT_EQ(0, DataFile::GetGuideFilePath(fmt, "r", "/s", buf, sizeof(buf)));
    EXPECT_STREQ(c.guide, buf);
    // The name passed in already ends in .tpt, and the result carries the suffix once.
    ASSERT_EQ(0, DataFile::GetTPTFilePath(fmt, "r", "/s", "f.mp4.tpt", buf, sizeof(buf)));
    EXPECT_STREQ(c.tpt, buf);
  }
  EXPECT_EQ(22, DataFile::GetClipFilePath(eFileFormat(2), "r", "/s", 0, "f", "", buf, sizeof(buf)));
  EXPECT_EQ(22, DataFile::GetClipFilePath(eFileFormat(4), "r", "/s", 1, "f", "", buf, sizeof(buf)));
  // "/s/f.mp4" has 8 characters and needs a ninth byte for the terminator. A path that does not
  // fit is refused, not cut.
  EXPECT_EQ(22, DataFile::GetClipFilePath(eFileFormat_MP4, "r", "/s", 1, "f.mp4", "", buf, 8));
  std::string out = StdoutOf([&] {
    EXPECT_EQ(22, DataFile::GetClipFilePath(eFileFormat_MP4, nullptr, "/s", 1, "f", "", buf, 99));
  });
  EXPECT_EQ("getClipFilePath invalid param!\n", out);
}

TEST_F(DataFileTest, TptSideFileIsReplacedWholeAndReadClosesIt) {
  DataFile f;
  ASSERT_EQ(0, Init(f));
  ASSERT_EQ(0, f.WriteTPT(std::string(60, 'o').data(), 60));
  // Shorter than the first write, so a tail of the old content would show if the file were
  // overwritten in place.
  ASSERT_EQ(0, f.WriteTPT(std::string(40, 'n').data(), 40));
  EXPECT_EQ(std::string(40, 'n'), ReadAll(P("v.mp4.tpt")));

  // A descriptor opened for the listing itself is counted both before and after, so it cancels
  // out.
  auto openFds = [] { return ListDir("/proc/self/fd").size(); };
  size_t before = openFds();
  char buf[100];
  uint64_t n = 0;
  // Twenty rounds make even one descriptor kept per read stand out in the count.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, f.ReadTPT(buf, sizeof(buf), n));
  EXPECT_EQ(40u, n);
  EXPECT_EQ(before, openFds());
  int64_t size = 0;
  EXPECT_EQ(0, f.GetTPTSize(size));
  EXPECT_EQ(40, size);
  EXPECT_EQ(22, f.WriteTPT(nullptr, 5));
  ASSERT_EQ(0, f.DeleteTPT());
  EXPECT_NE(0, f.ReadTPT(buf, sizeof(buf), n));
  EXPECT_TRUE(ListDir(Dir()).empty());
}

TEST_F(DataFileTest, DeletionByRenameTouchesOnlyWhatIsAsked) {
  WriteAll(P("v.mp4"), "done");
  WriteAll(P("v.mp4.cfg"), "stray");
  // The first call finds the finished file and removes only that; the second finds none and clears
  // the stray progress file.
  EXPECT_EQ(0, DataFile::DeleteClipFile(eFileFormat_MP4, "v", Dir().c_str(), 1, "v.mp4"));
  EXPECT_EQ((std::vector<std::string>{"v.mp4.cfg"}), ListDir(Dir()));
  EXPECT_EQ(0, DataFile::DeleteClipFile(eFileFormat_MP4, "v", Dir().c_str(), 1, "v.mp4"));
  EXPECT_TRUE(ListDir(Dir()).empty());
  // A path that does not exist counts as deleted.
  EXPECT_EQ(0, __rename_and_delete(P("missing").c_str()));
}

TEST_F(DataFileTest, HlsLastBlockLargerThanTheOthersIsMarkedOnlyWhenWhole) {
  int32_t num = 0, size = 0, last = 0;
  ASSERT_EQ(0, FileInfo::CalcBlockInfoByFormat(100000, 3, num, size, last));
  ASSERT_EQ(8, num);
  ASSERT_EQ(12288, size);
  ASSERT_EQ(13984, last);
  DataFile f;
  ASSERT_EQ(0, f.Init(eFileFormat_HLSDir, "r", Dir().c_str(), 3, "c3.ts"));
  ASSERT_EQ(0, f.SetFileSize(100000, 8, 12288, 13984));
  EXPECT_TRUE(Exists(P("r/r_1_30/c3.ts.tmp")));
  std::string data(13984, 'z');
  uint64_t w = 0;
  // Ends at 98304, a multiple of the block size, so the write is accepted. Block 7 runs on to
  // 100000, though, and marking it now would claim 1696 bytes that are not there.
  ASSERT_EQ(0, f.Write(7 * 12288, data.data(), 12288, w));  // only part of block 7
  EXPECT_FALSE(f.IsFinishDownloadBlock(7));
  ASSERT_EQ(0, f.Write(7 * 12288, data.data(), 13984, w));
  EXPECT_TRUE(f.IsFinishDownloadBlock(7));
  uint64_t r = 0;
  std::string buf(13984, '\0');
  ASSERT_EQ(0, f.Read(7 * 12288, &buf[0], 13984, r));
  EXPECT_EQ(data, buf);
}

}  // namespace
