// Client of the prepush server: QueryPrepushInfo connects to
// PrepushServerHost:PrepushServerPort, sends the prepush query once the
// connection stands, collects the answer frame and hands the decoded answer
// (or an error with an empty answer) to the IPrepushInfoCallback, once per
// query; the link is then closed.
//
// QueryPrepushInfo runs on the caller's thread (the prepush timer) and takes
// the TCP layer's lock for the link swap, so the caller must not hold a
// mutex that its callback also takes. The link callbacks run on the TCP
// layer thread under that lock; the callback is called there, and may take
// its owner's mutex. No exception leaves a callback.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "app/prepush/PrepushProtocol.h"
#include "publiclib/network/TcpLink.h"

class IPrepushInfoCallback {
 public:
  virtual ~IPrepushInfoCallback() = default;
  // error 0: resp is a decoded answer; otherwise resp is empty. Error codes:
  // a link error (TCP_ERR_*), -1 a bad frame, -2 an answer that does not
  // decode.
  virtual void OnQueryPrepushInfoFinished(int error, const PrePush::PrePushResp& resp) = 0;
};

class CPrepushInfoGetter {
 public:
  // The prepush server; set before the first query.
  static std::string PrepushServerHost;       // "prepush.vidhub.invalid"
  static std::atomic<int> PrepushServerPort;  // 1863
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kSendTimeoutMs = 3000;

  CPrepushInfoGetter();
  ~CPrepushInfoGetter();
  CPrepushInfoGetter(const CPrepushInfoGetter&) = delete;
  CPrepushInfoGetter& operator=(const CPrepushInfoGetter&) = delete;

  // Set before the first query; never owned.
  void SetCallback(IPrepushInfoCallback* callback) { m_pCallback = callback; }

  // Replaces the current link and starts the connect; true when it started.
  // No callback follows a false result.
  bool QueryPrepushInfo(int cmd);

  // The query frame for the current client information; false when it
  // cannot be built.
  static bool BuildQueryFrame(uint16_t cmd, std::string& frame);

  // Link callbacks (TCP layer thread).
  void OnConnect(long param, int err);
  void OnRecv(long param, int err, const char* data, int len);
  void OnError(long param, int err);
  void OnClose(long param, bool byPeer);

 private:
  void SendVideoPacket();
  bool DecodeVideoPacket(int error, const char* data, int len);
  // Tells the callback (empty answer) and closes the link.
  void DisptchError(int error);
  // Appends to the receive buffer, which never holds more than a frame's
  // largest size; false when memory ran out (the held bytes are dropped).
  bool Hold(const char* data, int len);
  void ReleaseBuffer();

  std::atomic<IPrepushInfoCallback*> m_pCallback{nullptr};
  publiclib::TcpLink<CPrepushInfoGetter> m_link;
  char* m_recvBuf = nullptr;
  int64_t m_recvLen = 0;
  int64_t m_recvCapacity = 0;
  int m_cmd = 0;
  bool m_answered = false;  // the current link's answer went out
};
