/*
 * Holds what is known of one peer and turns piece choices into data request packets. Init sets the
 * address and creates the window; until it has succeeded, the window calls do nothing.
 * UpdateBitmap stores the bits that hasBlock later tests. BuildDataRequest uses no peer state, so
 * the sender in the header can fill a stack buffer with it and send only on 0.
 */
#include "p2p/p2pvfs/P2PPeer.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "p2p/p2pservice/base/P2PByteOrder.h"
#include "p2p/p2pvfs/ClientProtocolAdapter.h"
#include "publiclib/network/IpText.h"

namespace {

void InsertOnce(std::vector<int>& ids, int id) {
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  // If the list cannot grow it stays unchanged: the id goes unrecorded and no exception reaches
  // the caller.
  try {
    ids.push_back(id);
  } catch (...) {
  }
}

}  // namespace

P2PPeer::P2PPeer() : ip(0), port(0), flag(false), lastBitmapReqTime(0) {}

P2PPeer::~P2PPeer() = default;

int P2PPeer::Init(unsigned int peerIp, unsigned short peerPort, bool peerFlag) {
  ip = peerIp;
  port = peerPort;
  flag = peerFlag;
  dottedIp = publiclib::IpText(peerIp);
  bitmap = Bitmap();
  // The previous window is destroyed here, so a pointer taken earlier from getSlideWindow must not
  // be used after Init.
  slideWindow.reset(new (std::nothrow) P2PSlideWindow());
  return slideWindow ? 0 : 3;
}

int P2PPeer::UpdateBitmap(int startBlock, int blockCount, const char* bits, int len) {
  if (len < 0 || (bits == nullptr && len > 0)) return 2;
  try {
    // Filled aside and moved in last, so a failed allocation cannot leave a half-replaced bitmap.
    Bitmap next;
    next.startBlock = startBlock;
    next.blockCount = blockCount;
    next.bits.assign(reinterpret_cast<const unsigned char*>(bits),
                     reinterpret_cast<const unsigned char*>(bits) + len);
    bitmap = std::move(next);
  } catch (...) {
    return 2;
  }
  return 0;
}

bool P2PPeer::hasBlock(int blockId, int /*unused*/) {
  if (bitmap.bits.empty() || blockId < bitmap.startBlock) return false;
  // Widened first, as a negative startBlock could overflow an int. With startBlock 100, block 110
  // is bit 10: byte 1, mask 0x20.
  const int64_t bit = static_cast<int64_t>(blockId) - bitmap.startBlock;
  const int64_t byte = bit / 8;
  if (byte >= static_cast<int64_t>(bitmap.bits.size())) return false;
  return (bitmap.bits[static_cast<size_t>(byte)] & (0x80u >> (bit % 8))) != 0;
}

int P2PPeer::BuildDataRequest(int serial, int tptFileId, int blockId, int firstPiece, int count,
                              char* out, int& len) {
  // The piece limit is (4096 - 29) / 8 = 508.
  if (out == nullptr || count < 1 || count > kMaxDataRequestPieces || blockId < 0 ||
      firstPiece < 0 || static_cast<int64_t>(firstPiece) + count - 1 > INT32_MAX)
    return 2;
  P2PDataInfo info;
  info.serial = static_cast<uint32_t>(serial);
  info.tptFileId = static_cast<uint32_t>(tptFileId);
  info.blockId = static_cast<uint32_t>(blockId);
  info.pieceId = static_cast<uint32_t>(firstPiece);
  info.pieceCount = static_cast<uint32_t>(count);
  // Passes in the room available in out.
  len = kMaxDatagram;
  if (ClientProtocolAdapter::constructDataRequest(info, out, len) != 0) return 2;
  // This request carries the whole serial in its wide field.
  p2pbytes::StoreLE32(reinterpret_cast<unsigned char*>(out) + 9, static_cast<uint32_t>(serial));
  return 0;
}

std::string P2PPeer::getPeerIPAndPort() const {
  char text[64];
  snprintf(text, sizeof(text), "%s:%d:%d", dottedIp.c_str(), static_cast<int>(port), flag ? 1 : 0);
  return text;
}

void P2PPeer::InsertDownloadingBlockID(int blockId) { InsertOnce(downloadingBlocks, blockId); }

void P2PPeer::InsertChooseBlockID(int blockId) { InsertOnce(chooseBlocks, blockId); }

void P2PPeer::AddDownloadInfo2SlideWindow(int blockId, int piece, bool fast) {
  if (slideWindow) slideWindow->addDL(blockId, piece, fast);
}

void P2PPeer::DelDownloadInfoFromSlideWindow(int blockId, int piece, int reason) {
  if (slideWindow) slideWindow->delDL(blockId, piece, reason);
}
