// LAN debug tool: pushes the daemon's status text to a debug viewer on a
// computer of the router's LAN.
//
// Discovery: every GreetingIntervalMs the tool sends the 6-byte GreetingWord
// as one datagram to port GreetingPort of the LAN broadcast address (the
// address of "br-lan" with its last number replaced by 255). A viewer answers
// with the 6-byte AnswerWord; its sender becomes the viewer only when it lies
// in the subnet of "br-lan". Without "br-lan" no greeting goes out. The tool
// then connects to ViewerPort of the viewer over TCP and sends each message
// as a 4-byte little-endian length followed by the Mox-encoded
// DebugInfo::PieceInfo.
//
// One process-wide instance (GetInstance, created under _DebugToolmutex,
// never destroyed). The operations take no lock and are meant for one
// calling thread at a time. Socket failures are silent: they show as no
// viewer or no connection.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "publiclib/mox/MoxStructBase.h"
#include "publiclib/network/SimpleSocket.h"

namespace DebugInfo {

struct PieceInfoHead : loam::MoxStructBase {
  int32_t headValue = 0;
  int32_t infoType = 0;

  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(headValue, 1);
    os.write(infoType, 2);
  }
};

struct PieceItem : loam::MoxStructBase {
  std::string label;
  int32_t intValue = 0;
  float floatValue = 0.0f;
  std::string bytes;
  int32_t intValue2 = 0;

  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(label, 1);
    os.write(intValue, 2);
    os.write(floatValue, 3);
    os.writeBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), 4);
    os.write(intValue2, 5);
  }
};

// A whole message: the three fields stand at top level.
struct PieceInfo {
  PieceInfoHead head;
  std::string text;
  std::vector<PieceItem> pieces;

  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(head, 1);
    os.write(text, 2);
    os.write(pieces, 3);
  }
};

}  // namespace DebugInfo

namespace zmp2p {

class DebugTool {
 public:
  enum { kWordSize = 6 };

  // Settings; read on each call, set them before the tool is used.
  static char GreetingWord[kWordSize];  // "VHDBG" and a zero byte
  static char AnswerWord[kWordSize];    // "VHVWR" and a zero byte
  static unsigned short GreetingPort;   // 60000 (UDP, on the viewer)
  static unsigned short ViewerPort;     // 50000 (TCP, on the viewer)
  // Where greetings go: empty for the LAN broadcast address of "br-lan",
  // else a dotted IPv4 address; a text that does not parse sends nothing.
  static std::string GreetingAddress;
  static int GreetingIntervalMs;  // 5000
  // Milliseconds of the clock that spaces the greetings (gettimeofday).
  static int64_t (*ClockMs)();

  // Opens the discovery socket: UDP, non-blocking, broadcast on.
  DebugTool();
  // Closes both sockets.
  ~DebugTool();
  DebugTool(const DebugTool&) = delete;
  DebugTool& operator=(const DebugTool&) = delete;

  // The process-wide instance, created on first use; null when it cannot be
  // allocated (the next call tries again).
  static DebugTool* GetInstance();

  // True when a viewer is known. Otherwise waits up to 10 ms for an answer
  // datagram; without one, greets when the last greeting is more than
  // GreetingIntervalMs old.
  bool IsDebugToolOpen();
  // True when a viewer is known and the TCP link to it stands; a link that
  // turned readable (viewer closed it or sent something) is dropped and
  // connected again (10 ms connect time-out).
  bool IsConnected();
  // Sends one framed message when connected; otherwise forgets the viewer so
  // the next call discovers again. A message that cannot be encoded or is
  // sent only in part is dropped; after a partial send the link is closed so
  // the viewer never sees a stream out of frame.
  void SendPieceInfo(const DebugInfo::PieceInfo& info);
  // Status text message (headValue 0, infoType 1, no pieces) through the
  // process-wide instance; a null or empty text does nothing.
  static void SendDebugInfo(const char* text);

  // Encodes info as framed on the viewer link; false when it cannot be
  // encoded.
  static bool EncodeFrame(const DebugInfo::PieceInfo& info, std::string& out);

  // Address of the viewer in host order, 0 when none is known.
  uint32_t ViewerAddress() const { return m_viewerIp; }

  static std::atomic<DebugTool*> _pDebugToolInstance;
  static publiclib::Mutex _DebugToolmutex;

 private:
  // Sends the greeting when it is due.
  void Greet();
  // Writes len bytes on the viewer link until a call sends nothing or
  // fails; the number of bytes sent.
  size_t SendAll(const void* data, size_t len);

  publiclib::SimpleSocket m_link;       // TCP to the viewer
  publiclib::SimpleSocket m_discovery;  // UDP greeting and answer
  int64_t m_lastGreetingMs = 0;
  uint32_t m_viewerIp = 0;
};

}  // namespace zmp2p
