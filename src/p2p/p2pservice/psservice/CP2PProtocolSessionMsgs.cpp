// Body formats of the old peer-server session: redirect and login requests
// and answers, heartbeat and its answer, logout, close session, report
// information and the file-id report (members of CP2PProtocol).
#include <vector>

#include "p2p/p2pservice/psservice/CP2PProtocol.h"
#include "p2p/p2pservice/psservice/CP2PProtocolFields.h"

namespace {

using namespace psfields;

const unsigned int kLoginAnswerMinBody = 20;
// Bytes of one redirect-answer server entry: address, port, kind.
const uint32_t kRedirectEntryLen = 7;
// The kind keys of the entries share 0x13000.. with the count keys 0x13047
// and 0x13051: the three counts together stay below this.
const uint32_t kMaxRedirectEntries = 0x47;
const uint8_t kHeartbeatPunchMode = 6;
const uint8_t kHeartbeatCounterTag = 102;
const uint8_t kHeartbeatLimitTag = 105;
const uint8_t kReportKindInfo = 13;

// Flags byte (keys 9, 10, 7), key 8 and the address blocks the flags name.
bool PutAddressFlags(const Bag& bag, CStreamPack& out) {
  uint8_t b9 = 0, b10 = 0, nat = 0;
  if (!bag.GetKey(9, b9) || !bag.GetKey(10, b10) || !bag.GetKey(7, nat)) return false;
  // Key 9 fills bit 0, key 10 bit 1 and the low three bits of key 7 bits 2 to 4. Values 1, 0 and 5
  // give 1 + 20 = 21, and then only the first address block follows key 8.
  const uint8_t flags = static_cast<uint8_t>((b9 & 1) | ((b10 & 1) << 1) | ((nat & 7) << 2));
  out << flags;
  if (!Put<uint8_t>(bag, 8, out)) return false;
  static const Field kFirst[] = {{13, 4}, {14, 2}, {15, 4}, {16, 2}};
  static const Field kSecond[] = {{17, 4}, {18, 2}};
  if ((flags & 1) != 0 && !PutAll(bag, kFirst, 4, out)) return false;
  if ((flags & 2) != 0 && !PutAll(bag, kSecond, 2, out)) return false;
  return true;
}

// A uint8 count key and the byte-string key of exactly that many uint32s.
bool PutCountedIds(const Bag& bag, unsigned int countKey, unsigned int idsKey, CStreamPack& out,
                   uint8_t& count) {
  Bytes ids;
  if (!bag.GetKey(countKey, count) || !bag.GetKey(idsKey, ids)) return false;
  // The sizes must match exactly: a count of 3 needs 12 bytes. The count also goes back to the
  // caller, which sizes further data by it.
  if (ids.size() != 4u * count) return false;
  out << count;
  for (size_t i = 0; i < count; ++i) out << ArrayU32(ids, i);
  return true;
}

// Redirect-answer entries first..first+count-1 (address, port, kind);
// false when a key cannot be stored.
bool TakeServerEntries(CStreamUnpack& in, Bag& bag, uint32_t first, uint32_t count) {
  // The index runs on across the three lists, so an entry's keys depend on its place in the whole
  // answer and not in its own list.
  for (uint32_t i = first; i < first + count; ++i) {
    uint32_t ip = 0;
    uint16_t port = 0;
    uint8_t kind = 0;
    in >> ip >> port >> kind;
    if (!bag.SetKey(0x11000 + i, ip) || !bag.SetKey(0x12000 + i, port) ||
        !bag.SetKey(0x13000 + i, kind))
      return false;
  }
  return true;
}

}  // namespace

bool CP2PProtocol::SerializeReqLogin(Bag& bag, CStreamPack& out) {
  Bytes identity;
  if (!bag.GetKey(11, identity)) return false;
  out << static_cast<uint8_t>(identity.size() & 0xFF);
  if (!out.pack(reinterpret_cast<const char*>(identity.data()), static_cast<int>(identity.size())))
    return false;
  if (!Put<uint32_t>(bag, kPSKeyStamp, out) || !PutAddressFlags(bag, out)) return false;
  // Key 57: the count byte and the list, as in the local-ids request.
  if (!SerializeReqPeersOfLocalIDs(bag, out)) return false;
  // An absent key is replaced by 16, so this byte is part of the body in either case.
  PutOr<uint8_t>(bag, 0x13019, 16, out);
  // Each value follows its tag byte, and an absent key sends its default instead of dropping the
  // pair. The tail therefore has a fixed length of 29 bytes: 8 tags and 21 bytes of values.
  const struct {
    uint8_t tag;
    unsigned int key;
    uint8_t width;
    uint32_t def;
  } kTail[] = {{17, 0x1301D, 1, 32}, {18, 0x1301E, 1, 31}, {22, 0x13023, 4, 0}, {23, 0x13024, 2, 0},
               {24, 0x13027, 1, 1},  {95, 95, 4, 0},       {100, 100, 4, 0},    {101, 101, 4, 0}};
  for (const auto& t : kTail) {
    out << t.tag;
    if (t.width == 1)
      PutOr<uint8_t>(bag, t.key, static_cast<uint8_t>(t.def), out);
    else if (t.width == 2)
      PutOr<uint16_t>(bag, t.key, static_cast<uint16_t>(t.def), out);
    else
      PutOr<uint32_t>(bag, t.key, t.def, out);
  }
  return true;
}

bool CP2PProtocol::UnSerializeRespLogin(CStreamUnpack& in, Bag& bag) {
  // A body under 20 bytes counts as success but sets none of the keys below, so a caller has to
  // check which keys it got.
  if (in.Remaining() < kLoginAnswerMinBody) return true;
  uint8_t keyLen = 0;
  in >> keyLen;
  // Key 30 is set only for a nonzero length whose bytes are all there. Its size is not judged
  // here; the login channel does that.
  if (keyLen > 0) TakeBytes(in, bag, 30, keyLen);
  static const Field kMiddle[] = {{31, 2}, {58, 1}, {61, 1}, {62, 2}, {63, 2}, {64, 2},
                                  {65, 2}, {66, 1}, {67, 1}, {68, 2}, {69, 2}};
  // When the body ends early, the remaining fields are still stored, as 0. A zero in these keys
  // can therefore mean that the server sent nothing.
  TakeAll(in, bag, kMiddle, sizeof(kMiddle) / sizeof(kMiddle[0]));
  uint8_t n = 0;
  in >> n;
  if (n > 0) TakeBytes(in, bag, 56, 4u * n);
  // Order and widths are the wire layout, so an entry cannot be moved or resized alone. The {0, 0}
  // entry steps over one byte and stores no key.
  static const Field kTail[] = {{78, 4},
                                {79, 2},
                                {83, 2},
                                {0, 0},
                                {0x1301A, 1},
                                {0x1301B, 1},
                                {0x1301C, 2},
                                {0x1301F, 1},
                                {0x13020, 2},
                                {0x13021, 1},
                                {0x13025, 2},
                                // block A
                                {0x1302C, 2},
                                {0x1302D, 2},
                                {0x1302E, 2},
                                {0x1302F, 2},
                                {0x13030, 2},
                                {0x13031, 1},
                                {0x13032, 1},
                                {0x13033, 1},
                                {0x13034, 2},
                                {0x13035, 2},
                                // block B
                                {0x13036, 2},
                                {0x13037, 2},
                                {0x13038, 2},
                                {0x13039, 2},
                                {0x1303A, 2},
                                {0x1303B, 1},
                                {0x1303C, 1},
                                {0x1303D, 1},
                                {0x1303E, 2},
                                {0x1303F, 2},
                                //
                                {0x13040, 2},
                                {0x13041, 1},
                                {0x13042, 2},
                                {0x13043, 2}};
  TakeAll(in, bag, kTail, sizeof(kTail) / sizeof(kTail[0]));
  return true;
}

bool CP2PProtocol::UnSerializeRespRedirect(CStreamUnpack& in, Bag& bag) {
  // Each list: its count, then that many entries, which must all be there.
  uint32_t total = 0;
  const unsigned int countKeys[] = {34, 0x13047, 0x13051};
  for (int list = 0; list < 3; ++list) {
    // Four bytes stand between the second and the third list and are passed over when they are
    // there.
    if (list == 2 && in.Remaining() >= 4) in.Skip(4);
    uint16_t count = 0;
    in >> count;
    // Checked before the list's count key is stored: 10 entries need 70 remaining bytes. A failure
    // here leaves the keys of the earlier lists in the bag.
    if (static_cast<uint64_t>(count) * kRedirectEntryLen > in.Remaining()) return false;
    // At most 70 entries pass, and the last kind key is then 0x13045. Entry 71 would already write
    // up to 0x13046, and one more would overwrite the count key 0x13047.
    if (total + count >= kMaxRedirectEntries) return false;
    // A key the bag does not take ends the reading as a success, with whatever was stored up to
    // that point.
    if (!bag.SetKey(countKeys[list], count)) return true;
    if (!TakeServerEntries(in, bag, total, count)) return true;
    // The next list continues at this index: after a first list of 3, a second list of 2 uses
    // indexes 3 and 4.
    total += count;
  }
  return true;
}

bool CP2PProtocol::SerializeHeartBeat(Bag& bag, CStreamPack& out) {
  static const Field kHead[] = {{kPSKeyStamp, 4}, {54, 4}, {49, 2}, {50, 2}, {51, 2}, {52, 1},
                                {53, 1},          {85, 1}, {86, 2}, {87, 2}, {88, 2}};
  if (!PutAll(bag, kHead, sizeof(kHead) / sizeof(kHead[0]), out)) return false;
  uint8_t mode = 0;
  if (!bag.GetKey(0x13002, mode)) mode = 0;
  out << mode;
  if (mode == kHeartbeatPunchMode) {
    // Key 52 appears a second time here, after its place in the head.
    static const Field kPunch[] = {{59, 4}, {60, 2}, {52, 1}};
    if (!PutAll(bag, kPunch, 3, out)) return false;
  } else {
    // Seven zero bytes stand in for the punch block, so the fields behind it keep their offset in
    // each mode.
    out << static_cast<uint32_t>(0) << static_cast<uint16_t>(0) << static_cast<uint8_t>(0);
  }
  uint8_t c = 0;
  if (!bag.GetKey(0x13006, c)) return false;
  out << c;
  if (c > 0) {
    Bytes ids, bytes;
    if (!bag.GetKey(0x13007, ids) || !bag.GetKey(0x13008, bytes)) return false;
    // The lists may be longer than the count, and only their first entries are sent. Ids and bytes
    // alternate on the wire, so a count of 2 writes 10 bytes.
    if (ids.size() / 4 < c || bytes.size() < c) return false;
    for (size_t i = 0; i < c; ++i) out << ArrayU32(ids, i) << static_cast<uint8_t>(bytes[i]);
  }
  if (!Put<uint8_t>(bag, 0x13009, out)) return false;
  uint8_t counterTag = 0;
  if (!bag.GetKey(0x1000, counterTag)) counterTag = 0;
  out << counterTag;
  // The tag byte is written even when it is 0, but the eight counters, 32 bytes, follow only tag
  // 102. With that tag a single missing counter fails the heartbeat.
  if (counterTag == kHeartbeatCounterTag) {
    for (unsigned int k = 0x1001; k <= 0x1008; ++k)
      if (!Put<uint32_t>(bag, k, out)) return false;
  }
  PutOr<uint8_t>(bag, 0x2000, 0, out);
  uint8_t limitTag = 0;
  if (!bag.GetKey(0x3000, limitTag)) limitTag = 0;
  out << limitTag;
  if (limitTag == kHeartbeatLimitTag && !Put<uint8_t>(bag, 0x3001, out)) return false;
  return true;
}

bool CP2PProtocol::UnSerializeRespHeartBeat(CStreamUnpack& in, Bag& bag) {
  uint8_t a = 0, c = 0, d = 0;
  uint32_t b = 0;
  // Each of the four values has one byte in front of it that is skipped without being checked.
  in.Skip(1);
  in >> a;
  in.Skip(1);
  in >> b;
  in.Skip(1);
  in >> c;
  in.Skip(1);
  in >> d;
  // The values are brought into range before they are stored: a first value of 7 becomes 3, a
  // second of 12 becomes 30 while 0 stays 0, a third of 5 becomes 0, and any nonzero fourth
  // becomes 1.
  bag.SetKey(0x13016, static_cast<uint8_t>(a > 3 ? 3 : a));
  bag.SetKey(0x13017, static_cast<uint32_t>(b >= 1 && b <= 29 ? 30 : b));
  bag.SetKey(0x13018, static_cast<uint8_t>(c <= 2 ? c : 0));
  bag.SetKey(0x13022, static_cast<uint8_t>(d != 0 ? 1 : 0));
  return true;
}

bool CP2PProtocol::SerializeReqLogout(Bag& bag, CStreamPack& out) {
  return Put<uint32_t>(bag, kPSKeyStamp, out) && Put<uint32_t>(bag, 54, out);
}

bool CP2PProtocol::SerializeReqCloseSession(Bag& bag, CStreamPack& out) {
  static const Field kHead[] = {{kPSKeyStamp, 4}, {54, 4}, {4, 4}};
  if (!PutAll(bag, kHead, 3, out)) return false;
  uint8_t selector = 0;
  if (!bag.GetKey(76, selector)) return false;
  // Only selector 0 adds a body. Any other value succeeds with just the 12 bytes of the head, and
  // the selector itself is not written.
  if (selector != 0) return true;
  out << selector;
  // The keys are not in numeric order (74 and 75 precede 70, and 73 precedes 72). This is the wire
  // order, 45 bytes in all, so sorting the table would change the format.
  static const Field kBody[] = {{20, 4}, {40, 2}, {41, 2}, {42, 2}, {43, 4}, {44, 4},
                                {45, 4}, {46, 1}, {47, 1}, {74, 1}, {75, 1}, {70, 2},
                                {71, 2}, {73, 4}, {72, 4}, {80, 1}, {81, 4}, {82, 2}};
  return PutAll(bag, kBody, sizeof(kBody) / sizeof(kBody[0]), out);
}

bool CP2PProtocol::SerializeReportComplete(Bag& bag, CStreamPack& out) {
  return SerializeReqCloseSession(bag, out);
}

bool CP2PProtocol::SerializeReqReportInfo(Bag& bag, CStreamPack& out) {
  // The stamp comes from the codec's own m_uiTimeStamp and not from the bag, so a caller does not
  // set kPSKeyStamp for this message.
  out << static_cast<uint32_t>(m_uiTimeStamp.load());
  uint8_t kind = 0;
  if (!bag.GetKey(0x13026, kind) || kind != kReportKindInfo) return false;
  out << kind;
  return PutAddressFlags(bag, out);
}

bool CP2PProtocol::SerializeReportFileID(Bag& bag, CStreamPack& out) {
  if (!Put<uint32_t>(bag, kPSKeyStamp, out) || !Put<uint32_t>(bag, 54, out)) return false;
  uint8_t removed = 0, added = 0;
  // The removed ids go before the added ones. Both count keys and both lists are required, even
  // when empty.
  if (!PutCountedIds(bag, 91, 92, out, removed) || !PutCountedIds(bag, 89, 90, out, added))
    return false;
  if (added > 0) {
    Bytes values;
    // One uint32 per added id, looked up only when there are added ids. One removed and two added
    // ids make 8 + 5 + 9 + 8 = 30 bytes.
    if (!bag.GetKey(93, values) || values.size() / 4 < added) return false;
    for (size_t i = 0; i < added; ++i) out << ArrayU32(values, i);
  }
  return true;
}
