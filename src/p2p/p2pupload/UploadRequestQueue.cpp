#include "p2p/p2pupload/UploadRequestQueue.h"

#include <string.h>

#include <algorithm>

UploadRequestQueue::UploadRequestQueue(size_t maxTotal, size_t maxPerPeer)
    : maxTotal_(maxTotal), maxPerPeer_(maxPerPeer) {}

UploadRequestQueue::PeerKey UploadRequestQueue::KeyOf(const char* ip, unsigned short port) {
  return PeerKey(std::string(ip, strnlen(ip, sizeof(P2PUploadDataInfo::ip))), port);
}

void UploadRequestQueue::RemovePeer(std::list<Peer>::iterator peer) {
  total_ -= peer->requests.size();
  index_.erase(peer->key);
  ring_.erase(peer);
}

size_t UploadRequestQueue::peerSize(const char* ip, unsigned short port) const {
  if (ip == nullptr) return 0;
  auto found = index_.find(KeyOf(ip, port));
  return found == index_.end() ? 0 : found->second->requests.size();
}

UploadRequestQueue::PushResult UploadRequestQueue::Push(const P2PUploadDataInfo& request) {
  if (maxTotal_ == 0 || maxPerPeer_ == 0) return kDropped;
  PeerKey key = KeyOf(request.ip, request.port);
  auto found = index_.find(key);
  const size_t mine = found == index_.end() ? 0 : found->second->requests.size();
  if (mine >= maxPerPeer_) return kDropped;
  PushResult result = kQueued;
  if (total_ >= maxTotal_) {
    // The peer with the most waiting (the last of them in turn order, the
    // one served latest) gives way, unless none holds more than this one.
    auto victim = ring_.end();
    size_t most = mine;
    for (auto it = ring_.begin(); it != ring_.end(); ++it)
      if (it->requests.size() >= most && it->requests.size() > mine) {
        most = it->requests.size();
        victim = it;
      }
    if (victim == ring_.end()) return kDropped;
    victim->requests.pop_back();
    --total_;
    if (victim->requests.empty()) RemovePeer(victim);
    result = kQueuedEvicting;
  }
  if (found == index_.end()) {
    // A new peer takes its turn after every peer already waiting.
    ring_.emplace_back();
    auto peer = std::prev(ring_.end());
    peer->key = key;
    found = index_.emplace(std::move(key), peer).first;
  }
  found->second->requests.push_back(request);
  ++total_;
  return result;
}

bool UploadRequestQueue::Pop(P2PUploadDataInfo* out) {
  // Ends: every pass that takes nothing gives the front peer more pieces,
  // and no request counts more than kMaxRequestPieces.
  while (!ring_.empty()) {
    auto peer = ring_.begin();
    if (!peer->inTurn) {
      peer->credit += kTurnPieces;
      peer->inTurn = true;
    }
    const uint32_t cost = std::min(peer->requests.front().info.pieceCount, kMaxRequestPieces);
    if (cost <= peer->credit) {
      peer->credit -= cost;
      if (out != nullptr) *out = peer->requests.front();
      peer->requests.pop_front();
      --total_;
      // A peer with nothing left waiting keeps no credit for later.
      if (peer->requests.empty()) RemovePeer(peer);
      return true;
    }
    // Its turn is over; the credit left waits for its next turn.
    peer->inTurn = false;
    ring_.splice(ring_.end(), ring_, peer);
  }
  return false;
}
