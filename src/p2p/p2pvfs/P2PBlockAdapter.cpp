/*
 * Maps one file's byte range onto equally sized blocks plus a last block with its own size, and
 * owns the P2PBlock objects behind them. Until init succeeds the table is empty and takes in no
 * data. Stream data enters through handleHttpRecvData, which creates the blocks it touches, while
 * peer data goes only into blocks that already exist. Public methods call one another with the
 * mutex held, so it has to stay recursive. Every creation and deletion of a block must also adjust
 * both window counters.
 */
#include "p2p/p2pvfs/P2PBlockAdapter.h"

#include <new>

#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "p2p/p2pvfs/iP2PCache.h"

// Shared by all tables, each of which holds only its own mutex, so the total has to be atomic.
std::atomic<int64_t> P2PBlockAdapter::AllActiveWindowSize{0};

using publiclib::AutoLock;

P2PBlockAdapter::P2PBlockAdapter()
    : fileSize(0),
      blockNum(0),
      blockSize(0),
      lastBlockSize(0),
      pieceSize(kP2PPieceSize),
      currentWindowSize(0) {}

P2PBlockAdapter::~P2PBlockAdapter() {
  AutoLock lock(mutex);
  dropBlocks();
}

// Subtracts the current blockSize per block, so it must run before init stores a new geometry;
// otherwise the counters would lose a different amount than createBlock added.
void P2PBlockAdapter::dropBlocks() {
  for (P2PBlock*& b : blocks) {
    if (b == nullptr) continue;
    delete b;
    b = nullptr;
    currentWindowSize -= blockSize;
    AllActiveWindowSize -= blockSize;
  }
}

int P2PBlockAdapter::init(int64_t size, int num, int bsize, int lastSize) {
  AutoLock lock(mutex);
  // The blocks must cover exactly the file.
  if (size <= 0 || num <= 0 || bsize <= 0 || lastSize <= 0 ||
      static_cast<int64_t>(bsize) * (num - 1) + lastSize != size)
    return 2;
  dropBlocks();
  try {
    blocks.assign(static_cast<size_t>(num), nullptr);
  } catch (...) {
    blocks.clear();
    // With blockNum at 0 the range checks turn every block number away, so the old blockSize left
    // behind is not used.
    fileSize = blockNum = 0;
    return 3;
  }
  fileSize = size;
  blockNum = num;
  blockSize = bsize;
  lastBlockSize = lastSize;
  pieceSize = kP2PPieceSize;
  return 0;
}

int P2PBlockAdapter::getBlockNum() {
  AutoLock lock(mutex);
  return blockNum;
}

int64_t P2PBlockAdapter::getCurrentWindowSize() {
  AutoLock lock(mutex);
  return currentWindowSize;
}

int64_t P2PBlockAdapter::getFileSize() {
  AutoLock lock(mutex);
  return fileSize;
}

int P2PBlockAdapter::getBlockSize(int& bsize, int& lastSize) {
  AutoLock lock(mutex);
  bsize = blockSize;
  lastSize = lastBlockSize;
  return 0;
}

int P2PBlockAdapter::getBlockIDAndBlockOffset(int64_t offset, int& blockId, int& blockOffset) {
  AutoLock lock(mutex);
  if (offset < 0 || blockNum <= 0) return 2;
  if (offset >= fileSize) offset = fileSize - 1;
  const int64_t lastStart = static_cast<int64_t>(blockSize) * (blockNum - 1);
  // Plain division would be wrong for a last block longer than blockSize. With sizes 2048, 2048
  // and 3000, lastStart is 4096; offset 6500 divides to block 3, which does not exist, but belongs
  // to block 2 at 2404.
  if (offset <= lastStart) {
    blockId = static_cast<int>(offset / blockSize);
    blockOffset = static_cast<int>(offset % blockSize);
  } else {
    blockId = blockNum - 1;
    blockOffset = static_cast<int>(offset - lastStart);
  }
  return 0;
}

int P2PBlockAdapter::getBlockSizeAndPieceNum(int blockId, int& size, int& pieceNum) {
  AutoLock lock(mutex);
  if (blockId < 0 || blockId >= blockNum) return 2;
  if (blockId == blockNum - 1) {
    size = lastBlockSize;
    // Rounds up so a short tail still gets a piece: with 1024-byte pieces, 1500 bytes make 2. The
    // other blocks divide exactly only if blockSize is a multiple of the piece size.
    pieceNum = (lastBlockSize + kP2PPieceSize - 1) / kP2PPieceSize;
  } else {
    size = blockSize;
    pieceNum = blockSize / kP2PPieceSize;
  }
  return 0;
}

int P2PBlockAdapter::getPieceOffset(int64_t blockId, int64_t piece, int64_t count, int& offset) {
  AutoLock lock(mutex);
  if (blockId < 0 || blockId >= blockNum || piece < 0 || count < 1) return 2;
  int size = 0, pieces = 0;
  getBlockSizeAndPieceNum(static_cast<int>(blockId), size, pieces);
  // Comparing count with the pieces that remain, instead of adding piece and count, cannot
  // overflow on huge peer values. With 4 pieces, piece 3 allows a count of 1 only.
  if (piece >= pieces || count > pieces - piece) return 2;
  offset = static_cast<int>(piece * kP2PPieceSize);
  return 0;
}

// The slot must be empty, as getBlock checks, or the old block would leak. The counters change
// only after initBlock succeeds, and by the nominal blockSize even for the last block, so that a
// release subtracts the same amount.
P2PBlock* P2PBlockAdapter::createBlock(int blockId) {
  int size = 0, pieces = 0;
  if (getBlockSizeAndPieceNum(blockId, size, pieces) != 0) return nullptr;
  P2PBlock* block = new (std::nothrow) P2PBlock();
  if (block == nullptr) return nullptr;
  if (block->initBlock(blockId, size, pieces) != 0) {
    delete block;
    return nullptr;
  }
  blocks[blockId] = block;
  currentWindowSize += blockSize;
  AllActiveWindowSize += blockSize;
  return block;
}

// The table keeps ownership. The pointer is valid only until releaseBlock, init or the destructor
// deletes the block.
P2PBlock* P2PBlockAdapter::getBlock(int blockId, bool create) {
  AutoLock lock(mutex);
  if (blockId < 0 || blockId >= blockNum) return nullptr;
  P2PBlock* block = blocks[blockId];
  if (block == nullptr && create) block = createBlock(blockId);
  return block;
}

bool P2PBlockAdapter::isBlockFinishDownloadOnMemory(int blockId, int offset) {
  AutoLock lock(mutex);
  if (offset < 0) return false;
  P2PBlock* block = getBlock(blockId, false);
  if (block == nullptr) return false;
  // A block with gaps before offset still counts: with 1024-byte pieces, offset 2500 asks only for
  // piece 2 and those after it.
  return block->IsFinishDownload() || block->IsFinishDownloadFromPiece(offset / kP2PPieceSize);
}

bool P2PBlockAdapter::isBlockFinishDownload(int blockId, int offset) {
  return isBlockFinishDownloadOnMemory(blockId, offset);
}

int P2PBlockAdapter::getBlockBitmap(int64_t startBlock, int64_t blockCount, char* out, int outSize,
                                    int& outLen, iP2PCache* cache) {
  AutoLock lock(mutex);
  if (blockCount <= 0 || startBlock < 0 || out == nullptr) return 1;
  // Whole bytes are filled: a count of 10 from block 8 gives 2 bytes covering blocks 8 to 23, so
  // the last six bits describe blocks beyond the count.
  const int64_t bytes = (blockCount + 7) / 8;
  if (bytes > outSize) return 1;
  for (int64_t k = 0; k < bytes; ++k) {
    unsigned char bits = 0;
    for (int i = 0; i < 8; ++i) {
      const int64_t b = startBlock + 8 * k + i;
      if (b >= blockNum) break;
      const int id = static_cast<int>(b);
      // The disk copy is asked only when memory does not have the block complete.
      if (isBlockFinishDownloadOnMemory(id, 0) ||
          (cache != nullptr && cache->isBlockCompleteOnCache(id)))
        bits = static_cast<unsigned char>(bits | (0x80u >> i));
    }
    out[k] = static_cast<char>(bits);
  }
  outLen = static_cast<int>(bytes);
  return 0;
}

int P2PBlockAdapter::readBlockData(int blockId, int offset, char* dst, int dstSize, int& outLen) {
  AutoLock lock(mutex);
  if (!isBlockFinishDownloadOnMemory(blockId, offset)) return 1;
  // The check above has proved that blockId is in range and its slot filled, and the held mutex
  // keeps it so until the read ends.
  return blocks[blockId]->readBlockData(dst, dstSize, offset, outLen);
}

int P2PBlockAdapter::readData(int blockId, int offset, char* dst, int len, int& outLen) {
  AutoLock lock(mutex);
  if (!isBlockFinishDownloadOnMemory(blockId, offset)) return 1;
  return blocks[blockId]->readData(dst, len, offset, outLen);
}

int P2PBlockAdapter::handleHttpRecvData(int64_t offset, const char* src, int len, int& dupBytes) {
  AutoLock lock(mutex);
  if (offset < 0 || len < 0 || (src == nullptr && len > 0)) return 2;
  if (len == 0 || blockNum <= 0 || offset >= fileSize) return 0;  // past the end: dropped
  int first = 0, last = 0, unused = 0;
  getBlockIDAndBlockOffset(offset, first, unused);
  // Looks up the byte after the chunk, so last may be one block too far when the chunk ends on a
  // boundary; the test on left stops the loop first.
  getBlockIDAndBlockOffset(offset + len, last, unused);
  int64_t left = len;
  for (int i = first; i <= last && left > 0; ++i) {
    int size = 0, pieces = 0;
    getBlockSizeAndPieceNum(i, size, pieces);
    const int64_t start = static_cast<int64_t>(i) * blockSize;
    // Part of the chunk that fits in this block. With 2048-byte blocks, 100 bytes at offset 2000
    // put 48 into block 0 and 52 into block 1.
    int64_t n = start + size - offset;
    if (n > left) n = left;
    if (n <= 0) continue;
    P2PBlock* block = getBlock(i, true);
    if (block != nullptr)
      block->insertHttpRecvData(static_cast<int>(offset - start), src, static_cast<int>(n),
                                dupBytes);
    // Advances even when the block could not be allocated, so that the following blocks still get
    // their own bytes.
    offset += n;
    src += n;
    left -= n;
  }
  return 0;
}

int P2PBlockAdapter::handleP2PRecvData(int64_t offset, const char* src, int len, int& dupBytes) {
  AutoLock lock(mutex);
  if (len > kP2PPieceSize) return 2;
  int blockId = 0, blockOffset = 0;
  if (getBlockIDAndBlockOffset(offset, blockId, blockOffset) != 0) return 2;
  // Only the piece number is passed on, so offset should be the start of a piece.
  return handleUDPRecvPieceData(blockId, blockOffset / kP2PPieceSize, src, len, dupBytes);
}

int P2PBlockAdapter::handleUDPRecvPieceData(int blockId, int piece, const char* src, int len,
                                            int& dupBytes) {
  AutoLock lock(mutex);
  if (src == nullptr || len <= 0) return 2;
  P2PBlock* block = getBlock(blockId, false);
  if (block == nullptr) return 1;
  const int r = block->insertPieceData(piece, src, len, true, dupBytes);
  if (r == 2) return 2;
  // The block answers 1 for a stored piece, which becomes this table's 0; other answers except 2
  // become 1.
  return r == 1 ? 0 : 1;
}

int P2PBlockAdapter::writeBlockDataToCache(int blockId, iP2PCache* cache) {
  AutoLock lock(mutex);
  if (cache == nullptr || blockId < 0 || blockId >= blockNum) return 2;
  P2PBlock* block = getBlock(blockId, true);
  if (block == nullptr) return 1;
  return block->writeDataToCache(cache, static_cast<int64_t>(blockId) * blockSize);
}

int P2PBlockAdapter::readBlockDataFromCache(int blockId, iP2PCache* cache) {
  AutoLock lock(mutex);
  if (cache == nullptr || blockId < 0 || blockId >= blockNum) return 2;
  // Creates the block as the target of the load; it stays in the table even if the read fails.
  P2PBlock* block = getBlock(blockId, true);
  if (block == nullptr) return 1;
  return block->readDataFromCache(cache, static_cast<int64_t>(blockId) * blockSize);
}

int P2PBlockAdapter::setBlockPieceDownloadStatus(int blockId, int piece, ePieceStatus status) {
  AutoLock lock(mutex);
  P2PBlock* block = getBlock(blockId, false);
  if (block == nullptr) return 1;
  block->setPieceDownloadStatus(piece, status);
  return 0;
}

bool P2PBlockAdapter::checkBlockPieceTimeOut(int64_t now, int blockId, int piece) {
  AutoLock lock(mutex);
  P2PBlock* block = getBlock(blockId, false);
  return block != nullptr && block->checkPieceTimeOut(now, piece);
}

int P2PBlockAdapter::releaseBlock(const std::string& key, int fromBlock, int toBlock,
                                  int64_t& bytes, bool force) {
  (void)key;
  AutoLock lock(mutex);
  if (toBlock < fromBlock || bytes <= 0) return 0;
  int64_t freed = 0;
  // Goes on while freed equals bytes, so it frees strictly more than asked when it can: with bytes
  // 4096 and 2048-byte blocks, three go and bytes ends at -2048.
  for (int i = fromBlock < 0 ? 0 : fromBlock; i < toBlock && i < blockNum && freed <= bytes; ++i) {
    P2PBlock* block = blocks[i];
    if (block == nullptr || !block->isCanDelete(force)) continue;
    delete block;
    blocks[i] = nullptr;
    currentWindowSize -= blockSize;
    AllActiveWindowSize -= blockSize;
    freed += blockSize;
  }
  bytes -= freed;
  return 0;
}
