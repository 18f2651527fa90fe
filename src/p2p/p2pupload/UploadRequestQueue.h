// The upload manager's queue of peers' data requests, fair between peers.
// Each peer (address text and port) has its own queue, oldest first, of at
// most maxPerPeer requests, and at most maxTotal requests wait in all. The
// peers take turns (deficit round robin counted in pieces): at its turn a
// peer may take kTurnPieces pieces more, carried over while its next
// request is larger, so a peer gets the same share of pieces whether it
// asks in small requests or large ones, and a peer that asks little waits
// behind at most one turn of each other peer. When every place is taken,
// the peer with the most requests waiting gives up its newest one to a peer
// with fewer, so a new peer is never locked out.
//
// No lock of its own: the owner guards it (P2PUploadManager::queueMutex).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "p2p/p2pvfs/ClientProtocolAdapter.h"

// One queued data request: the peer's address and the parsed request.
struct P2PUploadDataInfo {
  char ip[32] = {0};
  unsigned short port = 0;
  P2PDataInfo info;
};

class UploadRequestQueue {
 public:
  // Pieces a peer may take per turn.
  static constexpr uint32_t kTurnPieces = 32;
  // A request's piece count is counted as at most this many (the largest
  // block), which also bounds the turns a large request waits.
  static constexpr uint32_t kMaxRequestPieces = 4096;

  enum PushResult {
    kQueued,
    kDropped,         // the peer's own bound, or full with no peer holding more
    kQueuedEvicting,  // queued; another peer's newest request was dropped
  };

  UploadRequestQueue(size_t maxTotal, size_t maxPerPeer);
  UploadRequestQueue(const UploadRequestQueue&) = delete;
  UploadRequestQueue& operator=(const UploadRequestQueue&) = delete;

  PushResult Push(const P2PUploadDataInfo& request);
  // The next request by the turns above into *out; false when empty.
  bool Pop(P2PUploadDataInfo* out);

  size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  // Peers with at least one request waiting.
  size_t peerCount() const { return ring_.size(); }
  // Requests of one peer waiting.
  size_t peerSize(const char* ip, unsigned short port) const;

 private:
  typedef std::pair<std::string, unsigned short> PeerKey;
  struct Peer {
    PeerKey key;
    std::deque<P2PUploadDataInfo> requests;
    uint32_t credit = 0;  // pieces it may still take in this turn
    bool inTurn = false;  // this turn's pieces were given
  };
  static PeerKey KeyOf(const char* ip, unsigned short port);
  void RemovePeer(std::list<Peer>::iterator peer);

  const size_t maxTotal_;
  const size_t maxPerPeer_;
  size_t total_ = 0;
  std::list<Peer> ring_;  // front: the peer whose turn it is
  std::map<PeerKey, std::list<Peer>::iterator> index_;
};
