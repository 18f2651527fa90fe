// A remote peer as a source of pieces: its address, its block bitmap, the
// blocks chosen from it and its sliding window, plus the bitmap and data
// requests sent to it.
//
// Not locked: the download side that owns the peer serialises every call.
// The senders take the P2P side's UDP adapter (any type with
// UDP_SendtoData(ip, port, data, len)); its result is not looked at.
// Results: 0 done (or, for a bitmap request, skipped as too soon), 2 bad
// argument or a packet that cannot be built (nothing is sent).
#pragma once

#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/p2pvfs/P2PBitmapHelper.h"
#include "p2p/p2pvfs/P2PBlock.h"
#include "p2p/p2pvfs/P2PSlideWindow.h"

class P2PPeer : public iPieceRequestSink {
 public:
  // Bitmap requests to one peer are at least this far apart, seconds.
  static constexpr int kBitmapRequestGapSec = 3;
  // A data request is one datagram of the shared UDP socket.
  static constexpr int kMaxDatagram = 4096;
  static constexpr int kDataRequestHead = 29;
  static constexpr int kMaxDataRequestPieces = (kMaxDatagram - kDataRequestHead) / 8;

  P2PPeer();
  virtual ~P2PPeer();
  P2PPeer(const P2PPeer&) = delete;
  P2PPeer& operator=(const P2PPeer&) = delete;

  // Bit (blockId - startBlock) of the bitmap, most significant bit first;
  // false before the bitmap's start, beyond its bytes or without one.
  virtual bool hasBlock(int blockId, int unused);
  // Replaces the bitmap with a copy of len bytes. 0; 2 for a negative len,
  // null bits with len > 0, or no memory (the old bitmap stays).
  virtual int UpdateBitmap(int startBlock, int blockCount, const char* bits, int len);

  // Address (host order), port and flag; an empty bitmap and a new window.
  // 0; 3 when the window cannot be had.
  int Init(unsigned int ip, unsigned short port, bool flag);

  // A bitmap request to the peer unless the previous one is under 3 s old.
  template <class Net>
  int SendBitmapRequest(Net* net, int serial, int tptFileId, int startBlock, int blockCount) {
    if (net == nullptr || startBlock < 0 || blockCount < 1) return 2;
    const time_t now = P2PDownloadClock::Now();
    if (lastBitmapReqTime != 0 && now - lastBitmapReqTime < kBitmapRequestGapSec) return 0;
    P2PBitmapInfo info;
    info.serial = static_cast<uint32_t>(serial);
    info.tptFileId = static_cast<uint32_t>(tptFileId);
    info.startBlock = static_cast<uint32_t>(startBlock);
    info.blockCount = static_cast<uint32_t>(blockCount);
    const int r = P2PBitmapHelper::sendBitmapRequest(net, dottedIp.c_str(), port, info);
    if (r == 0) lastBitmapReqTime = now;
    return r;
  }
  // A data request for count pieces of blockId from firstPiece, serial in
  // full in bytes 9-12. 2 for count < 1, more pieces than one datagram
  // holds, or a range past the int piece numbers.
  template <class Net>
  int SendDataRequest(Net* net, int serial, int tptFileId, int blockId, int firstPiece, int count) {
    if (net == nullptr) return 2;
    char buf[kMaxDatagram];
    int len = 0;
    const int r = BuildDataRequest(serial, tptFileId, blockId, firstPiece, count, buf, len);
    if (r == 0) net->UDP_SendtoData(dottedIp.c_str(), port, buf, len);
    return r;
  }
  // The bytes of SendDataRequest into out (kMaxDatagram bytes): 0 with len
  // set, else 2.
  static int BuildDataRequest(int serial, int tptFileId, int blockId, int firstPiece, int count,
                              char* out, int& len);

  // "%s:%d:%d": dotted address, port, flag.
  std::string getPeerIPAndPort() const;
  bool IsCurrentPeer(unsigned int ip, unsigned short port) const {
    return this->ip == ip && this->port == port;
  }
  int getQos() const { return slideWindow ? slideWindow->getQos() : 0; }
  int getSuccessCount() const { return slideWindow ? slideWindow->getSuccessCount() : 0; }
  int getTotalCount() const {
    return slideWindow ? slideWindow->getSuccessCount() + slideWindow->getTimeoutCount() : 0;
  }
  P2PSlideWindow* getSlideWindow() { return slideWindow.get(); }

  // Add an id once.
  void InsertDownloadingBlockID(int blockId);
  void InsertChooseBlockID(int blockId);
  const std::vector<int>& getDownloadingBlocks() const { return downloadingBlocks; }
  const std::vector<int>& getChooseBlocks() const { return chooseBlocks; }

  void AddDownloadInfo2SlideWindow(int blockId, int piece, bool fast) override;
  void DelDownloadInfoFromSlideWindow(int blockId, int piece, int reason);

 private:
  struct Bitmap {
    int startBlock = 0;
    int blockCount = 0;
    std::vector<unsigned char> bits;
  };

  uint32_t ip;
  unsigned short port;
  bool flag;
  time_t lastBitmapReqTime;
  std::unique_ptr<P2PSlideWindow> slideWindow;
  Bitmap bitmap;
  std::vector<int> downloadingBlocks;
  std::vector<int> chooseBlocks;
  std::string dottedIp;
};
