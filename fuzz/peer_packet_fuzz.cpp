// Peer packet readers on arbitrary datagrams, with the values they yield
// applied to a small block table the way an upload answers them (bitmap of
// the requested range, piece offsets checked before a read).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "p2p/p2pvfs/ClientProtocolAdapter.h"
#include "p2p/p2pvfs/P2PBlockAdapter.h"

namespace {

// Feeds one datagram to the reader its head command selects, then uses the decoded fields on a
// block table as an answering peer would. A bitmap request is answered from the table's bitmap,
// and a data request has its piece offset checked before bytes are read and packed into responses.
// The table is built on the first call that needs it, is never freed and is shared by later
// inputs, which only query it.
P2PBlockAdapter* Table() {
  static P2PBlockAdapter* table = [] {
    P2PBlockAdapter* t = new P2PBlockAdapter();
    // 98404 bytes: three full 32768-byte blocks and a last one of 100, so requests can also hit a
    // short block.
    const int64_t size = 3 * 32768 + 100;
    t->init(size, 4, 32768, 100);
    std::vector<char> bytes(static_cast<size_t>(size), 'x');
    int dup = 0;
    t->handleHttpRecvData(0, bytes.data(), static_cast<int>(size), dup);
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* pkt = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  int head = 0;
  if (ClientProtocolAdapter::resloveProtocolHeadCmd(pkt, len, head) != 0) return 0;
  P2PBlockAdapter* table = Table();
  if (head == P2P_HEAD_BITMAP_REQ) {
    P2PBitmapInfo info;
    if (ClientProtocolAdapter::resloveBitmapRequest(pkt, len, info) != 0) return 0;
    P2PBitmapInfo rsp;
    rsp.serial = info.serial;
    rsp.startBlock = info.startBlock;
    rsp.blockCount = info.blockCount;
    if (table->getBlockBitmap(info.startBlock, info.blockCount, reinterpret_cast<char*>(rsp.bitmap),
                              991, rsp.bitmapLen, nullptr) != 0)
      return 0;
    char out[1024];
    int outLen = sizeof(out);
    ClientProtocolAdapter::constructBitmapResponse(rsp, out, outLen);
  } else if (head == P2P_HEAD_DATA_REQ) {
    P2PDataInfo info;
    if (ClientProtocolAdapter::resloveDataRequest(pkt, len, info) != 0) return 0;
    int offset = 0;
    if (table->getPieceOffset(info.blockId, info.pieceId, info.pieceCount, offset) != 0) return 0;
    P2PDataInfo rsp;
    // pieceCount comes from the datagram, so the cap of 4 bounds the work; i = 3 reads at offset +
    // 3072.
    for (uint32_t i = 0; i < info.pieceCount && i < 4; ++i) {
      if (table->readData(static_cast<int>(info.blockId), offset + static_cast<int>(i) * 1024,
                          rsp.data, 1024, rsp.dataLen) != 0)
        break;
      char out[2048];
      int outLen = sizeof(out);
      ClientProtocolAdapter::constructDataResponse(rsp, out, outLen);
    }
  }
  return 0;
}
