// A scripted STUN server for the NAT-type tests: four sockets on
// 127.0.0.2/127.0.0.3 ports 3478/3479, one thread answering Binding Requests
// the way the script says (which tests to answer, which mapped addresses to
// report, which faults to put in the answer to test I). Use it inside a
// private network namespace only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/Stun.h"

namespace stuntest {

using namespace punchservice;

const uint32_t kPrimaryIp = 0x7F000002u;  // 127.0.0.2
const uint32_t kAltIp = 0x7F000003u;      // 127.0.0.3
const uint16_t kPrimaryPort = 3478;
const uint16_t kAltPort = 3479;

// Faults put into the answer to test I.
enum class Fault { None, WrongId, ErrorType, WrongSource, NoMapped, Xor0020 };

struct Script {
  bool answerI = true, answerII = false, answerIII = false, answerI2 = false;
  // Mapped address for test I; port 0 reports the request's real source.
  StunAddress4 mappedI = {0, 0};
  // Mapped address for test I2; port 0 reports the same as test I.
  StunAddress4 mappedI2 = {0, 0};
  Fault fault = Fault::None;
  // Sends the answer to test I a second time, this many ms after the first
  // (0: once only).
  int duplicateIAfterMs = 0;
};

class FakeStunServer {
 public:
  explicit FakeStunServer(const Script& s) : m_script(s) {
    const uint32_t ips[2] = {kPrimaryIp, kAltIp};
    const uint16_t ports[2] = {kPrimaryPort, kAltPort};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        uint16_t p = ports[j];
        m_fd[i][j] = openPort(p, ips[i], false);
      }
    m_thread = std::thread([this] { Loop(); });
  }
  ~FakeStunServer() {
    m_stop = true;
    m_thread.join();
    for (auto& row : m_fd)
      for (int fd : row)
        if (fd >= 0) close(fd);
  }
  bool Ok() const {
    for (auto& row : m_fd)
      for (int fd : row)
        if (fd < 0) return false;
    return true;
  }
  std::atomic<int> requests{0};
  std::atomic<int> requestsII{0};  // test II: change IP at the primary address

 private:
  void Loop() {
    while (!m_stop) {
      fd_set fds;
      FD_ZERO(&fds);
      int maxFd = -1;
      for (auto& row : m_fd)
        for (int fd : row)
          if (fd >= 0) {
            FD_SET(fd, &fds);
            if (fd > maxFd) maxFd = fd;
          }
      struct timeval tv = {0, 20000};
      const int ready = select(maxFd + 1, &fds, nullptr, nullptr, &tv);
      SendDuplicateWhenDue();
      if (ready <= 0) continue;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          if (m_fd[i][j] >= 0 && FD_ISSET(m_fd[i][j], &fds)) Handle(i, j);
    }
  }

  void Handle(int ipIdx, int portIdx) {
    char buf[2048];
    int len = sizeof(buf);
    StunAddress4 from = {0, 0};
    if (!getMessage(m_fd[ipIdx][portIdx], buf, &len, &from.addr, &from.port, false)) return;
    StunMessage req;
    if (!stunParseMessage(buf, static_cast<uint32_t>(len), req, false)) return;
    if (req.header.type != BindRequestMsg) return;
    ++requests;
    const bool changeIp = req.hasChangeRequest && (req.changeRequest & ChangeIpFlag);
    const bool changePort = req.hasChangeRequest && (req.changeRequest & ChangePortFlag);
    const bool onPrimary = ipIdx == 0 && portIdx == 0;
    if (onPrimary && changeIp && !changePort) ++requestsII;
    bool answer = false;
    bool isTestI = false;
    StunAddress4 mapped = from;
    if (onPrimary && !changeIp && !changePort) {
      answer = m_script.answerI, isTestI = true;
      if (m_script.mappedI.port != 0) mapped = m_script.mappedI;
    } else if (onPrimary && changeIp && !changePort) {
      answer = m_script.answerII;
    } else if (onPrimary && changePort && !changeIp) {
      answer = m_script.answerIII;
    } else if (ipIdx == 1 && portIdx == 0 && !changeIp && !changePort) {
      answer = m_script.answerI2;
      if (m_script.mappedI.port != 0) mapped = m_script.mappedI;
      if (m_script.mappedI2.port != 0) mapped = m_script.mappedI2;
    }
    if (!answer) return;
    StunMessage resp;
    memset(&resp, 0, sizeof(resp));
    resp.header.type = BindResponseMsg;
    resp.header.id = req.header.id;
    resp.hasMappedAddress = true;
    resp.mappedAddress.family = 1;
    resp.mappedAddress.ipv4 = mapped;
    resp.hasSourceAddress = true;
    resp.sourceAddress.family = 1;
    resp.hasChangedAddress = true;
    resp.changedAddress.family = 1;
    resp.changedAddress.ipv4 = {kAltPort, kAltIp};
    int outIp = changeIp ? 1 - ipIdx : ipIdx;
    int outPort = changePort ? 1 - portIdx : portIdx;
    if (isTestI) {
      switch (m_script.fault) {
        case Fault::WrongId:
          resp.header.id.octet[15] ^= 0x5A;
          break;
        case Fault::ErrorType:
          resp.header.type = BindErrorResponseMsg;
          break;
        case Fault::WrongSource:
          outIp = 1;
          break;
        case Fault::NoMapped:
          resp.hasMappedAddress = false;
          break;
        default:
          break;
      }
    }
    StunAtrString nopw;
    memset(&nopw, 0, sizeof(nopw));
    char out[2048];
    uint32_t n = stunEncodeMessage(resp, out, sizeof(out) - 12, nopw, false);
    if (isTestI && m_script.fault == Fault::Xor0020) {
      // Deployed servers append XOR-MAPPED-ADDRESS under type 0x0020.
      const unsigned char x[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 1, 2, 3, 4};
      memcpy(out + n, x, sizeof(x));
      n += sizeof(x);
      out[2] = static_cast<char>((n - 20) >> 8);
      out[3] = static_cast<char>(n - 20);
    }
    sendMessage(m_fd[outIp][outPort], out, static_cast<int>(n), from.addr, from.port, false);
    if (isTestI && m_script.duplicateIAfterMs > 0 && !m_dupSent && m_dupFd < 0) {
      m_dup.assign(out, n);
      m_dupFd = m_fd[outIp][outPort];
      m_dupTo = from;
      m_dupDue = NowMs() + m_script.duplicateIAfterMs;
    }
  }

  static int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void SendDuplicateWhenDue() {
    if (m_dupFd < 0 || NowMs() < m_dupDue) return;
    sendMessage(m_dupFd, m_dup.data(), static_cast<int>(m_dup.size()), m_dupTo.addr, m_dupTo.port,
                false);
    m_dupFd = -1;
    m_dupSent = true;
  }

  Script m_script;
  int m_fd[2][2];
  // The pending second answer to test I (server thread only).
  std::string m_dup;
  int m_dupFd = -1;
  StunAddress4 m_dupTo = {0, 0};
  int64_t m_dupDue = 0;
  bool m_dupSent = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace stuntest
