// Body formats of the seed, peer and piece messages of the old peer-server
// protocol (members of CP2PProtocol).
#include <string.h>

#include <vector>

#include "p2p/p2pservice/psservice/CP2PProtocol.h"
#include "p2p/p2pservice/psservice/CP2PProtocolFields.h"

namespace {

using namespace psfields;

// Longest piece-information data block a reader takes.
const uint32_t kMaxPieceInfoLen = 3072;
const uint8_t kMaxSeedCount = 100;
// Each seed record takes 24 bytes in key 33, so the largest accepted count in the not-logged-in
// seed answer, 100, needs 2400 bytes.
const size_t kSeedRecordLen = 24;
const size_t kSeedExtRecordLen = 7;
const uint8_t kSeedExtMarker = 7;
const uint8_t kSeedTag16 = 26;
const uint8_t kSeedTagU32 = 27;
const size_t kMaxLocalIds = 255;

}  // namespace

bool CP2PProtocol::SerializeReqShareFile(Bag& bag, CStreamPack& out) {
  if (!Put<uint32_t>(bag, kPSKeyStamp, out) || !Put<uint32_t>(bag, 12, out)) return false;
  // The result is dropped on purpose of the format: key 0x1302B closes the body, so leaving it out
  // only shortens the message by four bytes.
  PutOpt<uint32_t>(bag, 0x1302B, out);
  return true;
}

bool CP2PProtocol::SerializeQrySeedNotLogin(Bag& bag, CStreamPack& out) {
  // The array order is the order on the wire. Each key is a required uint32, so the caller has to
  // set even those that carry 0.
  static const unsigned int kKeys[] = {kPSKeyStamp, 48, 12, 38, 0x1302B, 101};
  for (unsigned int k : kKeys)
    if (!Put<uint32_t>(bag, k, out)) return false;
  return true;
}

bool CP2PProtocol::SerializeReqPeersOfLocalIDs(Bag& bag, CStreamPack& out) {
  Bytes ids;
  // Key 57 must be set even for an empty list, which is written as a single count byte of 0. The
  // login request calls this method for its own list and relies on that.
  if (!bag.GetKey(57, ids)) return false;
  // A tail of fewer than four bytes is ignored: 10 bytes give a count of 2 and write 8 bytes of
  // ids. The count travels in one byte, hence the limit of 255.
  const size_t n = ids.size() / 4;
  if (n > kMaxLocalIds) return false;
  out << static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) out << ArrayU32(ids, i);
  return true;
}

bool CP2PProtocol::SerializeExchangePieceInfoReq(Bag& bag, CStreamPack& out) {
  if (!Put<uint32_t>(bag, 38, out) || !Put<uint32_t>(bag, 20, out) ||
      !Put<uint16_t>(bag, 25, out) || !PutLenBytes(bag, 22, out) || !PutLenBytes(bag, 33, out))
    return false;
  PutOpt<uint8_t>(bag, 96, out);
  return true;
}

bool CP2PProtocol::SerializeExchangePieceInfoResp(Bag& bag, CStreamPack& out) {
  uint8_t f36 = 0, f37 = 0;
  if (!Put<uint32_t>(bag, 38, out) || !bag.GetKey(36, f36) || !bag.GetKey(37, f37)) return false;
  // Only the lowest bit of each key counts. Key 36 goes to bit 0 and key 37 to bit 1, so 0 and 1
  // give 2, and 1 and 1 give 3.
  out << static_cast<uint8_t>((f36 & 1) | ((f37 & 1) << 1));
  if (!Put<uint16_t>(bag, 25, out)) return false;
  // The data block is tied to bit 0 of the flags just written. The reader of this answer looks for
  // a length only when that bit is set, so both conditions must change together.
  if ((f36 & 1) != 0 && !PutLenBytes(bag, 22, out)) return false;
  PutOpt<uint32_t>(bag, 0x1304C, out);
  PutOpt<uint32_t>(bag, 0x1304D, out);
  return true;
}

bool CP2PProtocol::SerializeReqDownloadPercent(Bag& bag, CStreamPack& out) {
  return Put<uint16_t>(bag, 77, out) && Put<uint8_t>(bag, 7, out);
}

bool CP2PProtocol::SerializeRespQryPercent(Bag& bag, CStreamPack& out) {
  return SerializeReqDownloadPercent(bag, out);
}

bool CP2PProtocol::SerializePunchByP2PNet(Bag& bag, CStreamPack& out) {
  return Put<uint32_t>(bag, 20, out) && Put<uint32_t>(bag, 59, out) && Put<uint16_t>(bag, 60, out);
}

bool CP2PProtocol::SerializeReqDataHash(Bag& bag, CStreamPack& out) {
  return Put<uint32_t>(bag, 0x1304A, out);
}

bool CP2PProtocol::SerializeRespDataHash(Bag& bag, CStreamPack& out) {
  return Put<uint32_t>(bag, 0x1304A, out) && PutLenBytes(bag, 0x1304B, out);
}

bool CP2PProtocol::UnSerializeQrySeedNotLogin(CStreamUnpack& in, Bag& bag) {
  const uint8_t n = Take<uint8_t>(in, bag, 32);
  // A larger count fails the whole body, although key 32 already holds it by then.
  if (n > kMaxSeedCount) return false;
  // When fewer bytes remain than the count promises, nothing is consumed and a zeroed block is
  // stored instead. Key 33 thus keeps the size that key 32 implies: a count of 3 gives 72 bytes.
  if (n > 0 && !TakeBytes(in, bag, 33, n * kSeedRecordLen))
    bag.SetKey(33, Bytes(n * kSeedRecordLen, 0));

  uint8_t marker = 0;
  in >> marker;
  // The extension block is announced by this marker byte. Its own count must repeat the seed
  // count; otherwise 0x1300E is set to 0 and no extension records are read.
  if (marker == kSeedExtMarker) {
    bag.SetKey(0x1300D, marker);
    uint8_t m = 0;
    in >> m;
    if (m == n) {
      bag.SetKey(0x1300E, m);
      // The extension records run parallel to the seed records: 2 seeds give 14 bytes here next to
      // 48 bytes in key 33.
      if (m >= 1 && m <= 99) TakeBytes(in, bag, 0x1300F, m * kSeedExtRecordLen);
    } else {
      bag.SetKey(0x1300E, 0);
    }
  }

  // A body may end here. Key 20 is then set to 0, so it has a value on each successful return.
  if (in.Remaining() == 0) {
    bag.SetKey(20, 0u);
    return true;
  }
  uint8_t tag = 0;
  in >> tag;
  // Two optional tagged blocks can follow, 26 before 27. After the 16 bytes of the first, the next
  // tag is read into the same variable, so one body can carry both, either or neither ahead of key
  // 20.
  if (tag == kSeedTag16) {
    TakeBytes(in, bag, 0x13029, 16);
    in >> tag;
  }
  if (tag == kSeedTagU32) {
    uint32_t v = 0;
    in >> v;
    bag.SetKey(0x1302A, static_cast<int>(v));
  }
  Take<uint32_t>(in, bag, 20);
  return true;
}

bool CP2PProtocol::UnSerializeRespShareFile(CStreamUnpack& in, Bag& bag) {
  Take<uint32_t>(in, bag, 20);
  const uint8_t f = Take<uint8_t>(in, bag, 19);
  // The flag bits do not follow wire order: bit 0 comes first, then bit 2, then bit 1. With a
  // value of 5 the 16-byte block and the seed lists are read and the method returns before the
  // selector.
  if ((f & 1) != 0) TakeBytes(in, bag, 21, 16);
  if ((f & 4) != 0) {
    const uint8_t n = Take<uint8_t>(in, bag, 32);
    if (n > 0) TakeBytes(in, bag, 33, n * kSeedRecordLen);
    const uint8_t m = Take<uint8_t>(in, bag, 0x1300E);
    if (m > 0) TakeBytes(in, bag, 0x1300F, m * kSeedExtRecordLen);
  }
  if ((f & 2) == 0) return true;
  const uint8_t selector = Take<uint8_t>(in, bag, 76);
  if (selector == 1) {
    uint8_t b61 = 0, b66 = 0, b67 = 0;
    // The words are gathered in one array although keys 66 and 67 sit between the fourth and the
    // fifth on the wire. So w[3] belongs to key 65 and w[4] to key 68.
    uint16_t w[6] = {0};
    in >> b61 >> w[0] >> w[1] >> w[2] >> w[3] >> b66 >> b67 >> w[4] >> w[5];
    bool stored = bag.SetKey(61, b61);
    const unsigned int wordKeys[] = {62, 63, 64, 65, 68, 69};
    // SetKey stands left of the && so that it runs for each key even after an earlier one failed.
    for (int i = 0; i < 4; ++i) stored = bag.SetKey(wordKeys[i], w[i]) && stored;
    stored = bag.SetKey(66, b66) && stored;
    stored = bag.SetKey(67, b67) && stored;
    for (int i = 4; i < 6; ++i) stored = bag.SetKey(wordKeys[i], w[i]) && stored;
    // One failed store replaces all nine values, so the block is never a mix of received values
    // and defaults.
    if (!stored) {
      // Defaults of the block when it could not be kept.
      static const struct {
        unsigned int key;
        int value;
      } kDefaults[] = {{61, 1},  {62, 100}, {63, 20}, {64, 0}, {65, 100},
                       {66, 10}, {67, 20},  {68, 50}, {69, 30}};
      for (const auto& d : kDefaults) bag.SetKey(d.key, d.value);
    }
  }
  // Read for any selector; only selector 1 puts the parameter block in front of it.
  const uint8_t kind = Take<uint8_t>(in, bag, 84);
  if (kind == 4) Take<uint16_t>(in, bag, 83);
  return true;
}

bool CP2PProtocol::UnSerializeRespPeersOfLocalIDs(CStreamUnpack& in, Bag& bag) {
  const uint8_t n = Take<uint8_t>(in, bag, 0x13045);
  // Eight bytes per entry, up to 2040 for a count of 255. When they are not all there, the count
  // stays in 0x13045 and this call does not set 0x13046.
  if (n > 0) TakeBytes(in, bag, 0x13046, n * 8u);
  return true;
}

bool CP2PProtocol::UnSerializeReqExchangePieceInfo(CStreamUnpack& in, Bag& bag) {
  Take<uint32_t>(in, bag, 38);
  Take<uint32_t>(in, bag, 20);
  Take<uint16_t>(in, bag, 25);
  uint32_t l1 = 0;
  in >> l1;
  // Two cases differ here. A length above 3072 fails the body, while a smaller one that exceeds
  // the remaining bytes only leaves key 22 unset and consumes nothing.
  if (l1 > kMaxPieceInfoLen) return false;
  if (l1 > 0) TakeBytes(in, bag, 22, l1);
  uint8_t protocol = 0;
  // The protocol number comes from the bag, so it has to be stored before the body is read.
  // Without it the value stays 0 and the second block is not looked for.
  bag.GetKey(kPSKeyProtocol, protocol);
  if (protocol >= 152 && in.Remaining() >= 4) {
    uint32_t l2 = 0;
    in >> l2;
    if (l2 >= 1 && l2 <= kMaxPieceInfoLen) TakeBytes(in, bag, 33, l2);
  }
  Take<uint8_t>(in, bag, 96);
  return true;
}

bool CP2PProtocol::UnSerializeRespExchangePieceInfo(CStreamUnpack& in, Bag& bag) {
  // An empty body fails here, whereas a shortened one is accepted with its missing numbers read as
  // 0.
  if (in.Remaining() == 0) return false;
  Take<uint32_t>(in, bag, 38);
  uint8_t f = 0;
  in >> f;
  bag.SetKey(36, static_cast<uint8_t>(f & 1));
  bag.SetKey(37, static_cast<uint8_t>((f >> 1) & 1));
  Take<uint16_t>(in, bag, 25);
  if ((f & 1) != 0) {
    uint32_t l = 0;
    in >> l;
    if (l > kMaxPieceInfoLen) return false;
    if (l > 0) TakeBytes(in, bag, 22, l);
  }
  // A body that ends before these three still succeeds and stores 0 for them.
  Take<uint32_t>(in, bag, 0x1304C);
  Take<uint32_t>(in, bag, 0x1304D);
  Take<uint32_t>(in, bag, 0x1304E);
  return true;
}

bool CP2PProtocol::UnSerializeReqDownloadPercent(CStreamUnpack& in, Bag& bag) {
  Take<uint16_t>(in, bag, 77);
  Take<uint8_t>(in, bag, 7);
  return true;
}

bool CP2PProtocol::UnSerializeRespDownloadPercent(CStreamUnpack& in, Bag& bag) {
  return UnSerializeReqDownloadPercent(in, bag);
}

bool CP2PProtocol::UnSerializeReqQrySeedFromPeer(CStreamUnpack& in, Bag& bag) {
  Take<uint32_t>(in, bag, kPSKeyStamp);
  Take<uint32_t>(in, bag, 48);
  return true;
}

bool CP2PProtocol::UnSerializePunchByP2PNet(CStreamUnpack& in, Bag& bag) {
  Take<uint32_t>(in, bag, 20);
  Take<uint32_t>(in, bag, 59);
  Take<uint16_t>(in, bag, 60);
  return true;
}

bool CP2PProtocol::UnSerializeReqDataHash(CStreamUnpack& in, Bag& bag) {
  Take<uint32_t>(in, bag, 0x1304A);
  return true;
}

bool CP2PProtocol::UnSerializeRespDataHash(CStreamUnpack& in, Bag& bag) {
  Take<uint32_t>(in, bag, 0x1304A);
  // A length of 0 takes the success path with an empty value, so key 0x1304B ends up set either
  // way.
  uint32_t l = 0;
  in >> l;
  // A length beyond the bytes there keeps no data.
  if (!TakeBytes(in, bag, 0x1304B, l)) bag.SetKey(0x1304B, Bytes());
  return true;
}
