/*
 * Turns a bag into a packet and a packet into a bag, with one command table choosing the body
 * writer or reader. Serialize writes the header, runs the writer, encrypts if a key was given and
 * patches the total length last. UnSerialize reads the header first, since the command decides
 * both the header length and the body format, then decrypts where needed and calls the reader.
 * With a key, both directions pass through buffers held by the object (m_scratch, m_plain), so one
 * object handles one packet at a time.
 */
#include "p2p/p2pservice/psservice/CP2PProtocol.h"

#include <string.h>

// Shared by the objects of this class and raised by Reset, hence by each Serialize call. SetHeader
// stores the value as it stands, before the Serialize that follows adds 1.
std::atomic<uint32_t> CP2PProtocol::m_uiTimeStamp{1000};

namespace {

typedef CP2PProtocol P;

// Commands 127..207 that carry the error byte after the header.
const unsigned char kErrorCmds[] = {127, 128, 133, 134, 135, 139, 140,
                                    144, 197, 201, 202, 203, 206, 207};

// 2 length, 1 protocol, 1 command, 2 serial and 4 uin bytes. Encrypt leaves this many bytes in
// clear, so the number must match what Serialize writes.
const unsigned int kHeaderLen = 10;
const unsigned int kHeaderLenWithError = 11;
// The cipher text is at most this much longer than the body.
const int kMaxCipherGrowth = 17;

}  // namespace

// Writers and readers by command; rows of further message families join here.
const CP2PProtocol::CommandEntry* CP2PProtocol::FindCommand(unsigned char cmd) {
  // The two flags count only where the matching pointer is null. Command 12 can be written but not
  // read, 13 read but not written, and 203 both, each as a bare header.
  static const CommandEntry kTable[] = {
      {kPSCmdShareFileReq, &P::SerializeReqShareFile, nullptr, false, false},
      {kPSCmdCloseSession, &P::SerializeReqCloseSession, nullptr, false, false},
      {kPSCmdLogin, &P::SerializeReqLogin, nullptr, false, false},
      {kPSCmdLogout, &P::SerializeReqLogout, nullptr, false, false},
      {kPSCmdHeartBeat, &P::SerializeHeartBeat, nullptr, false, false},
      {kPSCmdHello, nullptr, nullptr, true, false},
      {kPSCmdEmpty13, nullptr, nullptr, false, true},
      {kPSCmdCloseSession14, &P::SerializeReqCloseSession, nullptr, false, false},
      {kPSCmdQrySeed, &P::SerializeQrySeedNotLogin, nullptr, false, false},
      {kPSCmdReportInfo, &P::SerializeReqReportInfo, nullptr, false, false},
      {kPSCmdReportFileID, &P::SerializeReportFileID, nullptr, false, false},
      {kPSCmdPeersOfLocalIDsReq, &P::SerializeReqPeersOfLocalIDs, nullptr, false, false},
      {kPSCmdQrySeedNotLogin, &P::SerializeQrySeedNotLogin, nullptr, false, false},
      {kPSCmdLogin28, &P::SerializeReqLogin, nullptr, false, false},
      {kPSCmdLogout29, &P::SerializeReqLogout, nullptr, false, false},
      {kPSCmdHeartBeat30, &P::SerializeHeartBeat, nullptr, false, false},
      {kPSCmdReportInfo34, &P::SerializeReqReportInfo, nullptr, false, false},
      {kPSCmdReportFileID35, &P::SerializeReportFileID, nullptr, false, false},
      {kPSCmdPieceInfoReq, &P::SerializeExchangePieceInfoReq, &P::UnSerializeReqExchangePieceInfo,
       false, false},
      {kPSCmdEmpty69, nullptr, nullptr, true, false},
      {kPSCmdEmpty71, nullptr, nullptr, true, false},
      {kPSCmdDownloadPercentReq, &P::SerializeReqDownloadPercent, &P::UnSerializeReqDownloadPercent,
       false, false},
      {kPSCmdQrySeedFromPeer, nullptr, &P::UnSerializeReqQrySeedFromPeer, false, false},
      {kPSCmdPunchByP2PNet, &P::SerializePunchByP2PNet, &P::UnSerializePunchByP2PNet, false, false},
      {kPSCmdShareFileRsp, nullptr, &P::UnSerializeRespShareFile, false, false},
      {kPSCmdLoginRsp, nullptr, &P::UnSerializeRespLogin, false, false},
      {kPSCmdRedirectRsp, nullptr, &P::UnSerializeRespRedirect, false, false},
      {kPSCmdHeartBeatRsp, nullptr, &P::UnSerializeRespHeartBeat, false, false},
      {kPSCmdQrySeedRsp, nullptr, &P::UnSerializeQrySeedNotLogin, false, false},
      {kPSCmdPeersOfLocalIDsRsp, nullptr, &P::UnSerializeRespPeersOfLocalIDs, false, false},
      {kPSCmdPieceInfoRsp, &P::SerializeExchangePieceInfoResp, &P::UnSerializeRespExchangePieceInfo,
       false, false},
      {kPSCmdDownloadPercentRsp, &P::SerializeRespQryPercent, &P::UnSerializeRespDownloadPercent,
       false, false},
      {kPSCmdEmpty203, nullptr, nullptr, true, true},
      {kPSCmdDataHashReq, &P::SerializeReqDataHash, &P::UnSerializeReqDataHash, false, false},
      {kPSCmdDataHashRsp, &P::SerializeRespDataHash, &P::UnSerializeRespDataHash, false, false},
  };
  for (const CommandEntry& e : kTable)
    if (e.cmd == cmd) return &e;
  return nullptr;
}

CP2PProtocol::CP2PProtocol() {
  memset(m_plain, 0, sizeof(m_plain));
  // A default CCrypt encrypts with arithmetic 1; this protocol needs arithmetic 0 in both
  // directions.
  m_crypt.SetArith(0, 0);
}

bool CP2PProtocol::IsCmdWithErrorNo(unsigned int cmd) {
  if (cmd < 127 || cmd > 207) return false;
  for (unsigned char c : kErrorCmds)
    if (c == cmd) return true;
  return false;
}

bool CP2PProtocol::SetHeader(Bag& bag, unsigned char cmd, unsigned int uin, unsigned short serial,
                             unsigned char error) {
  // Header keys already in the bag are overwritten and its other keys stay, so a reused bag needs
  // Clear first if old body fields must not reach the writer.
  bag.SetKey(kPSKeyProtocol, kPSRequestProtocol);
  bag.SetKey(kPSKeyCommand, cmd);
  bag.SetKey(kPSKeySerial, serial);
  bag.SetKey(kPSKeyUin, uin);
  bag.SetKey(kPSKeyError, error);
  bag.SetKey(kPSKeyStamp, static_cast<unsigned int>(m_uiTimeStamp.load()));
  return true;
}

void CP2PProtocol::Reset() {
  ++m_uiTimeStamp;
  m_scratch.Reset();
}

bool CP2PProtocol::Serialize(Bag& bag, CStreamPack& out, const unsigned char* key) {
  Reset();
  // Reset has already run, so the stamp advances even when a non-empty out is refused.
  if (out.GetLength() != 0) return false;
  // With a key the plain packet is built in the scratch pack, which keeps out empty until the
  // whole body has succeeded.
  CStreamPack& target = key != nullptr ? m_scratch : out;

  unsigned char protocol = 0, cmd = 0;
  unsigned short serial = 0;
  unsigned int uin = 0;
  bool ok = bag.GetKey(kPSKeyProtocol, protocol);
  // Placeholder for the length, which is known only after the body and any encryption.
  target << static_cast<uint16_t>(0);
  if (ok) target << protocol;
  const bool haveCmd = bag.GetKey(kPSKeyCommand, cmd);
  // Once a key is missing, ok stays false and no later header field is written, so a field never
  // slides into another's place.
  ok = ok && haveCmd;
  if (ok) target << cmd;
  ok = ok && bag.GetKey(kPSKeySerial, serial);
  if (ok) target << serial;
  ok = ok && bag.GetKey(kPSKeyUin, uin);
  if (ok) target << uin;
  if (!haveCmd) return false;

  unsigned int headerLen = kHeaderLen;
  if (ok && IsCmdWithErrorNo(cmd)) {
    unsigned char error = 0;
    // An absent error key is sent as 0; unlike the other header keys it does not fail the packet.
    bag.GetKey(kPSKeyError, error);
    target << error;
    headerLen = kHeaderLenWithError;
  }

  const CommandEntry* entry = ok ? FindCommand(cmd) : nullptr;
  bool body = false;
  if (entry != nullptr) {
    if (entry->writer != nullptr)
      body = (this->*(entry->writer))(bag, target);
    else
      body = entry->emptyWrite;
  }
  // Overflow is folded in here so that a writer's true result cannot pass off a truncated packet
  // as complete.
  body = body && !target.Overflowed();

  if (key != nullptr) {
    if (!body) return false;
    if (!Encrypt(m_scratch, out, key, headerLen)) return false;
  }
  // Has to follow Encrypt, which changes the body's length: a 10-byte header with 16 cipher bytes
  // gives 26.
  if (out.GetLength() >= 2) out.PutU16At(0, static_cast<uint16_t>(out.GetLength()));
  return body;
}

bool CP2PProtocol::Encrypt(CStreamPack& in, CStreamPack& out, const unsigned char* key,
                           unsigned int headerLen) {
  const int total = in.GetLength();
  if (key == nullptr || total < static_cast<int>(headerLen)) return false;
  const int bodyLen = total - static_cast<int>(headerLen);
  // CCrypt::Encrypt is not told the room in out, so the worst case is tested beforehand: 10 header
  // and 100 body bytes need 127 within kMaxLen, even if the actual cipher text is shorter.
  if (static_cast<int>(headerLen) + bodyLen + kMaxCipherGrowth > CStreamPack::kMaxLen) return false;
  m_crypt.SetKey(key, 16);
  int cipherLen = 0;
  // The cipher text goes straight into out's buffer, behind the space for the clear header copied
  // in below. Raw writes do not move out's length, hence the SetLength.
  m_crypt.Encrypt(reinterpret_cast<const unsigned char*>(in.GetBuffer()) + headerLen, bodyLen,
                  reinterpret_cast<unsigned char*>(out.GetBuffer()) + headerLen, cipherLen);
  memcpy(out.GetBuffer(), in.GetBuffer(), headerLen);
  out.SetLength(static_cast<int>(headerLen) + cipherLen);
  return true;
}

bool CP2PProtocol::Decrypt(CStreamUnpack& in, unsigned int headerLen, const unsigned char* key,
                           CStreamUnpack& out) {
  (void)headerLen;  // the reader stands at the end of the header
  if (key == nullptr) return false;
  m_crypt.SetKey(key, 16);
  const uint32_t remaining = in.Remaining();
  // CCrypt takes an int length; a larger count would not fit the cast below.
  if (remaining > static_cast<uint32_t>(0x7FFFFFFF)) return false;
  // Capacity of m_plain on the way in, plain length on the way out.
  int plainLen = static_cast<int>(sizeof(m_plain));
  if (!m_crypt.Decrypt(reinterpret_cast<const unsigned char*>(in.Current()),
                       static_cast<int>(remaining), reinterpret_cast<unsigned char*>(m_plain),
                       plainLen))
    return false;
  in.Skip(remaining);
  // out only points into m_plain, so what it reads lasts until the next Decrypt on this object.
  out.Attach(m_plain, static_cast<uint32_t>(plainLen));
  return true;
}

bool CP2PProtocol::UnSerialize(const char* data, unsigned int len, Bag& bag,
                               const unsigned char* key) {
  bag.Clear();
  m_in.Attach(data, len);
  // A null packet counts as having no body, which keeps the decryption below from being tried.
  if (data == nullptr) len = 0;

  // The length field is passed over; len alone bounds the parse.
  m_in.Skip(2);
  uint8_t protocol = 0, cmd = 0;
  uint16_t serial = 0;
  uint32_t uin = 0;
  m_in >> protocol >> cmd >> serial >> uin;
  bag.SetKey(kPSKeyProtocol, protocol);
  bag.SetKey(kPSKeyCommand, cmd);
  bag.SetKey(kPSKeySerial, serial);
  bag.SetKey(kPSKeyUin, uin);

  unsigned int headerLen = kHeaderLen;
  // The error byte has to be read before Decrypt, which starts at the reader's current position.
  if (IsCmdWithErrorNo(cmd)) {
    uint8_t error = 0;
    m_in >> error;
    bag.SetKey(kPSKeyError, error);
    headerLen = kHeaderLenWithError;
  }

  CStreamUnpack* body = &m_in;
  const bool plainSeedAnswer = cmd == kPSCmdQrySeedRsp && protocol == kPSPlainProtocol;
  // headerLen < len means at least one body byte. An 11-byte packet of command 135 is header only
  // and goes to its reader undecrypted.
  if (key != nullptr && headerLen < len && !plainSeedAnswer) {
    if (!Decrypt(m_in, headerLen, key, m_plainIn)) return false;
    body = &m_plainIn;
  }

  const CommandEntry* entry = FindCommand(cmd);
  if (entry == nullptr) return false;
  if (entry->reader != nullptr) return (this->*(entry->reader))(*body, bag);
  // Without a reader the result is true only where the table row allows a bare header, as for 13
  // and 203; body bytes, if present, are left unread.
  return entry->emptyRead;
}
