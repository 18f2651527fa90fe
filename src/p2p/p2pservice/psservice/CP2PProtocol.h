// Codec of the old peer-server packets: a key-value bag (CKeyVal) to a
// big-endian packet and back. Header: uint16 length (itself included),
// protocol byte, command, uint16 serial, uint32 uin, and for the commands of
// the error table one error byte; then the command's body, encrypted with
// CCrypt arithmetic 0 when a 16-byte key is given. The packet travels after
// the three 0xFE frame bytes of the peer packets, which the sender adds.
// An object and the bags it fills belong to the calling thread; the message
// stamp counter is shared (atomic). Every operation reports failure only by
// its bool result and logs nothing; bytes from a packet are never read past
// its end, and no allocation follows a length that was not checked against
// the bytes there.
#pragma once

#include <stdint.h>

#include <atomic>

#include "p2p/p2pservice/psservice/CCrypt.h"
#include "p2p/p2pservice/psservice/CKeyVal.h"
#include "p2p/p2pservice/psservice/CStreamPack.h"

// Key ids of the packet header and of the fields the codec itself sets.
enum PSKeyId : unsigned int {
  kPSKeyProtocol = 1,
  kPSKeyCommand = 2,
  kPSKeySerial = 3,
  kPSKeyUin = 4,
  kPSKeyError = 5,
  kPSKeyStamp = 55,
};

// Commands whose formats this codec knows.
enum PSCommand : unsigned char {
  kPSCmdShareFileReq = 1,
  kPSCmdCloseSession = 3,
  kPSCmdLogin = 9,
  kPSCmdLogout = 10,
  kPSCmdHeartBeat = 11,
  kPSCmdHello = 12,
  kPSCmdEmpty13 = 13,
  kPSCmdCloseSession14 = 14,
  kPSCmdQrySeed = 15,
  kPSCmdReportInfo = 17,
  kPSCmdReportFileID = 21,
  kPSCmdPeersOfLocalIDsReq = 22,
  kPSCmdQrySeedNotLogin = 26,
  kPSCmdLogin28 = 28,
  kPSCmdLogout29 = 29,
  kPSCmdHeartBeat30 = 30,
  kPSCmdReportInfo34 = 34,
  kPSCmdReportFileID35 = 35,
  kPSCmdPieceInfoReq = 65,
  kPSCmdEmpty69 = 69,
  kPSCmdEmpty71 = 71,
  kPSCmdDownloadPercentReq = 72,
  kPSCmdQrySeedFromPeer = 73,
  kPSCmdPunchByP2PNet = 74,
  kPSCmdShareFileRsp = 128,
  kPSCmdLoginRsp = 133,
  kPSCmdRedirectRsp = 134,
  kPSCmdHeartBeatRsp = 135,
  kPSCmdQrySeedRsp = 139,
  kPSCmdReportInfoRsp = 140,
  kPSCmdReportFileIDRsp = 143,
  kPSCmdPeersOfLocalIDsRsp = 144,
  kPSCmdPieceInfoRsp = 197,
  kPSCmdDownloadPercentRsp = 201,
  kPSCmdEmpty203 = 203,
  kPSCmdDataHashReq = 206,
  kPSCmdDataHashRsp = 207,
};

// Protocol byte of every request; a seed answer carrying kPSPlainProtocol
// is in plain even when a key is given.
const unsigned char kPSRequestProtocol = 0xDE;
const unsigned char kPSPlainProtocol = 0xFF;

class CP2PProtocol {
 public:
  typedef CKeyVal<unsigned int> Bag;

  CP2PProtocol();

  // Keys 1..5 (protocol 222, cmd, serial, uin, error) and 55 (the current
  // message stamp). Always true.
  static bool SetHeader(Bag& bag, unsigned char cmd, unsigned int uin, unsigned short serial,
                        unsigned char error);

  // Writes the packet of bag into out, which must be empty; key is a 16-byte
  // session key or null for a plain packet. False for a missing header key,
  // an unknown command, a missing required body key, or a packet that does
  // not fit (nothing truncated is reported as success). Without a key the
  // bytes written so far stay in out, with their length in its first two
  // bytes; with a key a failed body leaves out empty.
  bool Serialize(Bag& bag, CStreamPack& out, const unsigned char* key);

  // Parses one packet (without the frame bytes) into bag, cleared first.
  // A short header reads as zeros; the body is decrypted when key is given,
  // there is a body, and it is not a seed answer with protocol byte 255.
  // False for a failed decryption, an unknown command or a body the
  // command's reader refuses; keys stored before a failure stay in bag.
  bool UnSerialize(const char* data, unsigned int len, Bag& bag, const unsigned char* key);

  // Body cipher steps: encrypts the bytes of in after headerLen into out
  // (after the same header); decrypts the bytes of in from its position
  // into the object's plain buffer and points out at them.
  bool Encrypt(CStreamPack& in, CStreamPack& out, const unsigned char* key, unsigned int headerLen);
  bool Decrypt(CStreamUnpack& in, unsigned int headerLen, const unsigned char* key,
               CStreamUnpack& out);

  // Adds 1 to the message stamp and empties the scratch pack.
  void Reset();
  static bool IsCmdWithErrorNo(unsigned int cmd);
  static uint32_t TimeStamp() { return m_uiTimeStamp.load(); }

  // Body writers (bag -> pack) and readers (reader -> bag), reached through
  // the command table of Serialize / UnSerialize.
  bool SerializeReqShareFile(Bag& bag, CStreamPack& out);
  bool SerializeQrySeedNotLogin(Bag& bag, CStreamPack& out);
  bool SerializeReqPeersOfLocalIDs(Bag& bag, CStreamPack& out);
  bool SerializeExchangePieceInfoReq(Bag& bag, CStreamPack& out);
  bool SerializeExchangePieceInfoResp(Bag& bag, CStreamPack& out);
  bool SerializeReqDownloadPercent(Bag& bag, CStreamPack& out);
  bool SerializeRespQryPercent(Bag& bag, CStreamPack& out);
  bool SerializePunchByP2PNet(Bag& bag, CStreamPack& out);
  bool SerializeReqDataHash(Bag& bag, CStreamPack& out);
  bool SerializeRespDataHash(Bag& bag, CStreamPack& out);
  // Session messages. The redirect reader refuses an answer whose counts
  // need more bytes than remain (7 per entry) or reach 71 together.
  bool SerializeReqLogin(Bag& bag, CStreamPack& out);
  bool SerializeHeartBeat(Bag& bag, CStreamPack& out);
  bool SerializeReqLogout(Bag& bag, CStreamPack& out);
  bool SerializeReqCloseSession(Bag& bag, CStreamPack& out);
  bool SerializeReportComplete(Bag& bag, CStreamPack& out);
  bool SerializeReqReportInfo(Bag& bag, CStreamPack& out);
  bool SerializeReportFileID(Bag& bag, CStreamPack& out);
  bool UnSerializeRespLogin(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespRedirect(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespHeartBeat(CStreamUnpack& in, Bag& bag);
  bool SerializeQrySeedFromServer(Bag&, CStreamPack&) { return false; }
  bool SerializeReqQrySeedFromPeer(Bag&, CStreamPack&) { return false; }
  bool SerializeRespQrySeedFromPeer(Bag&, CStreamPack&) { return false; }
  bool SerializeRefuseService(Bag&, CStreamPack&) { return true; }

  bool UnSerializeQrySeedNotLogin(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespShareFile(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespPeersOfLocalIDs(CStreamUnpack& in, Bag& bag);
  bool UnSerializeReqExchangePieceInfo(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespExchangePieceInfo(CStreamUnpack& in, Bag& bag);
  bool UnSerializeReqDownloadPercent(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespDownloadPercent(CStreamUnpack& in, Bag& bag);
  bool UnSerializeReqQrySeedFromPeer(CStreamUnpack& in, Bag& bag);
  bool UnSerializePunchByP2PNet(CStreamUnpack& in, Bag& bag);
  bool UnSerializeReqDataHash(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespDataHash(CStreamUnpack& in, Bag& bag);
  bool UnSerializeRespQrySeedFromPeer(CStreamUnpack&, Bag&) { return false; }
  bool UnSerializeRefuseService(CStreamUnpack&, Bag&) { return true; }

 private:
  typedef bool (CP2PProtocol::*Writer)(Bag&, CStreamPack&);
  typedef bool (CP2PProtocol::*Reader)(CStreamUnpack&, Bag&);
  struct CommandEntry {
    unsigned char cmd;
    Writer writer;  // null: no writer, unless emptyWrite (header only)
    Reader reader;  // null: no reader, unless emptyRead (header only)
    bool emptyWrite;
    bool emptyRead;
  };
  static const CommandEntry* FindCommand(unsigned char cmd);

  static std::atomic<uint32_t> m_uiTimeStamp;

  CStreamPack m_scratch;
  CStreamUnpack m_in;
  CStreamUnpack m_plainIn;
  char m_plain[CStreamPack::kBufSize];
  CCrypt m_crypt;
};
