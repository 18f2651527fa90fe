// The records of the exchanges with the upload-test server: the Mox bodies
// of the upload test (login 60190 and data 60191, both ways, carried in
// CVideoPacket frames), its result codes, and the 20-byte ping probe with
// its reply. Shared by the TCP upload test, the ping test, the tests and the
// fuzz target; the exchanges themselves (links, retries, timing) live in
// UploadTcpThread and PingThread.
//
// Plain values and functions: any thread, no lock. The readers throw the Mox
// decode errors (loam::MoxDecodeException); the Decode* functions catch them
// and answer false, so nothing thrown leaves them.
#pragma once

#include <stdint.h>

#include <string>

#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "publiclib/videocomm/CVideoPacket.h"

// Login results of the server (field 1 of its login answer).
constexpr int32_t UPLOAD_TEST_RSP_GO = 10010;
constexpr int32_t UPLOAD_TEST_RSP_RETRY = 10011;
constexpr int32_t UPLOAD_TEST_RSP_REFUSED = 10012;

// Results handed to the completion callback of an upload test.
enum UploadTestResult {
  UPLOAD_TEST_OK = 0,                // the server's result came with the ok flag set
  UPLOAD_TEST_NO_CONNECTION = 1,     // no connection could be started, or a socket error
  UPLOAD_TEST_CONNECT_FAILED = 2,    // connects failed or timed out after the retries
  UPLOAD_TEST_RECV_FAILED = 3,       // receive error or time-out before a session id
  UPLOAD_TEST_LOGIN_FAILED = 4,      // other login result, unreadable answer, or retries used up
  UPLOAD_TEST_SERVER_FAILED = 5,     // ok flag clear, or the result body unreadable
  UPLOAD_TEST_RECV_FAILED_LATE = 6,  // receive error or time-out after a session id
  UPLOAD_TEST_BAD_PACKET = 8,        // the bytes received are not a valid frame
  UPLOAD_TEST_REFUSED = 9,           // the server refused the login
};

// Login request: {1: 0, 2: 0}, both as the zero form (bytes 1C 2C).
struct UploadTestLoginRequest {
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.writeInt(0, 1);
    os.writeInt(0, 2);
  }
};

// Login answer: {1 result (required), 2 session id, 3 test duration ms,
// 4 byte budget}; the optional fields read as 0 when absent and only their
// low 32 bits are used.
struct UploadTestLoginAnswer {
  int32_t result = 0;
  int64_t sessionId = 0;
  int64_t durationMs = 0;
  int64_t byteBudget = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 1, true);
    is.read(sessionId, 2, false);
    is.read(durationMs, 3, false);
    is.read(byteBudget, 4, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 1);
    os.write(sessionId, 2);
    os.write(durationMs, 3);
    os.write(byteBudget, 4);
  }
};

// Data packet: {1 last-packet flag (0 as the zero form, 1 as int8), 2 the
// filler: kilobytes x 1024 bytes of 'A', always the long string form since
// it is longer than 255 bytes}.
struct UploadTestDataRequest {
  bool last = false;
  int kilobytes = 0;

  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.writeInt(last ? 1 : 0, 1);
    const std::string filler(static_cast<size_t>(kilobytes) * 1024, 'A');
    os.writeString(filler.data(), filler.size(), 2);
  }
};

// Result answer: {1 ok flag (required), 2 measured speed in KB/s (a double,
// float or the zero form; absent reads as 0)}.
struct UploadTestResultAnswer {
  char ok = 0;
  double speedKBps = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(ok, 1, true);
    is.read(speedKBps, 2, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(ok, 1);
    os.write(speedKBps, 2);
  }
};

namespace uploadtest {

// Upload-test frames never exceed the frame's own bound.
constexpr uint32_t kMaxBodyBytes = CVideoPacket::MAX_PACKET_LEN;

// Builds the login frame (uin = sessionId) into packet and encodes it; false
// when it does not encode.
bool BuildLoginPacket(CVideoPacket& packet, uint32_t sessionId);
// Builds one data frame (uin = sessionId); a body over kMaxBodyBytes is
// replaced by an empty one. False when the frame does not encode.
bool BuildDataPacket(CVideoPacket& packet, uint32_t sessionId, bool last, int kilobytes);

// The login answer of a decoded frame's payload; false (answer unchanged
// past what was read) when the body cannot be read.
bool DecodeLoginAnswer(const std::string& payload, UploadTestLoginAnswer& answer);

// The server's speed as a whole KB/s figure: truncated, NaN and values
// below 0 give 0, values at or above INT_MAX give INT_MAX.
int ClampSpeedKBps(double speed);

// The result of a decoded result frame's payload: UPLOAD_TEST_OK with the
// clamped speed when the ok flag is set; UPLOAD_TEST_SERVER_FAILED with the
// clamped speed when it is clear, and with speed 0 whenever the body cannot
// be read.
int DecodeResult(const std::string& payload, int& speedKBps);

// Reads one UDP answer of the server into packet. True when the frame's
// command was read, even when a later part of the frame is faulty (the
// payload then holds what was read before the fault, possibly nothing);
// false for bytes that carry no command.
bool ReadDatagram(const char* data, int len, CVideoPacket& packet);

// Collects the bytes of the server's TCP stream and hands out whole frames,
// however the stream cut or joined them. Holds at most one frame
// (0x200000 bytes) plus the bytes of one read.
class FrameCollector {
 public:
  // Appends one read; false when the bytes cannot be kept.
  bool Append(const char* data, int len);
  // 1: the next frame decoded into packet and its bytes consumed; 0: more
  // bytes are needed; -1: the bytes cannot start a valid frame, or the
  // frame does not decode.
  int Next(CVideoPacket& packet);
  // Forgets the bytes and gives their memory back.
  void Clear();
  size_t Size() const { return m_bytes.size(); }

 private:
  std::string m_bytes;
};

// Ping probe: 20 bytes, little-endian uint32 kPingMagic, little-endian
// uint32 sequence number, 12 zero bytes.
constexpr uint32_t kPingMagic = 61236;
constexpr int kPingProbeBytes = 20;
void EncodePingProbe(uint32_t seq, unsigned char out[kPingProbeBytes]);
// The sequence number a reply carries in bytes 4-7 (little-endian); false
// for a null reply or one shorter than 8 bytes, which is dropped. A reply
// matches probe seq when it carries seq + 1.
bool DecodePingReply(const char* data, int len, uint32_t& seq);

}  // namespace uploadtest
