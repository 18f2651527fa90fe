// One TCP connection of an owner T on the TCP layer.
//
// The owner sets itself and its four members (SetOwner), then calls Create
// and Connect. The layer thread calls the members, holding the layer's lock:
// OnConnect(param, err) with 0 or a connect failure (TCP_ERR_SOCKET when the
// peer refused, TCP_ERR_CONNECT_TIMEOUT), OnRecv(param, 0, data, len) per
// read of at most 32768 bytes (data valid only during the call) or
// OnRecv(param, TCP_ERR_RECV_TIMEOUT, null, 0), OnError(param, err),
// OnClose(param, true) when the peer closed. After Close no callback follows.
// Create, Connect, SetRecvTimeout and Close take the layer's lock, so an
// owner must not hold a mutex of its own that its callbacks also take. The
// record pointer is read and swapped under that lock, so a Close on one
// thread and a callback's SetRecvTimeout or Connect on the layer thread never
// touch a record that has been freed meanwhile.
// Send blocks the calling thread up to its time-out.
#pragma once

#include <stdint.h>

#include <atomic>

#include "publiclib/network/TcpLayer.h"

namespace publiclib {

template <class T>
class TcpLink : public TcpObserver {
 public:
  typedef void (T::*ConnectFn)(long param, int err);
  typedef void (T::*RecvFn)(long param, int err, const char* data, int len);
  typedef void (T::*ErrorFn)(long param, int err);
  typedef void (T::*CloseFn)(long param, bool byPeer);

  TcpLink() = default;
  ~TcpLink() { Close(); }
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  void SetOwner(T* owner, ConnectFn onConnect, RecvFn onRecv, ErrorFn onError, CloseFn onClose,
                long param = 0) {
    m_owner = owner;
    m_onConnect = onConnect;
    m_onRecv = onRecv;
    m_onError = onError;
    m_onClose = onClose;
    m_param = param;
  }

  // Closes the current record and queues a new socket; false when no socket
  // could be made (the link then has no record).
  bool Create() {
    Close();
    TcpSocket* s = TcpLayer::CreateSocket(this);
    m_socket.store(s);
    return s != nullptr;
  }

  // ip and port in host order. 0 started, -1 no record, TCP_ERR_NO_SOCKET,
  // TCP_ERR_SOCKET (connect failed at once; no callback follows).
  int Connect(unsigned ip, unsigned short port, int timeoutMs) {
    return TcpLayer::ConnectSocket(m_socket, ip, port, timeoutMs);
  }

  // Bytes sent, or -1 (no record, socket error).
  int Send(const char* data, int len, int timeoutMs) {
    TcpSocket* s = m_socket.load();
    if (s == nullptr) return -1;
    return s->Send(data, len, 0, timeoutMs);
  }

  // Arms the idle receive time-out: OnRecv(TCP_ERR_RECV_TIMEOUT) when
  // expectedBytes have not all arrived and nothing came for timeoutMs.
  void SetRecvTimeout(int64_t expectedBytes, int timeoutMs) {
    TcpLayer::SetRecvTimeout(m_socket, expectedBytes, timeoutMs);
  }

  void Close() { TcpLayer::CloseSocket(m_socket); }

  // The record's state, LINK_CLOSED without a record.
  int GetState() const {
    TcpSocket* s = m_socket.load();
    return s == nullptr ? LINK_CLOSED : s->GetState();
  }
  bool HasSocket() const { return m_socket.load() != nullptr; }

  void OnConnect(int err) override {
    if (m_owner != nullptr && m_onConnect != nullptr) (m_owner->*m_onConnect)(m_param, err);
  }
  void OnRecv(int err, const char* data, int len) override {
    if (m_owner != nullptr && m_onRecv != nullptr) (m_owner->*m_onRecv)(m_param, err, data, len);
  }
  void OnError(int err) override {
    if (m_owner != nullptr && m_onError != nullptr) (m_owner->*m_onError)(m_param, err);
  }
  void OnClose(bool byPeer) override {
    if (m_owner != nullptr && m_onClose != nullptr) (m_owner->*m_onClose)(m_param, byPeer);
  }

 private:
  std::atomic<TcpSocket*> m_socket{nullptr};
  T* m_owner = nullptr;
  ConnectFn m_onConnect = nullptr;
  RecvFn m_onRecv = nullptr;
  ErrorFn m_onError = nullptr;
  CloseFn m_onClose = nullptr;
  long m_param = 0;
};

}  // namespace publiclib
