// Encode and decode of a prepush-sized reply (an access packet whose payload
// holds a list of 100 small records): the project's path (CVideoPacket and the
// Mox streams) against a straightforward bounds-checked hand-written codec of
// the same records, timed in turns in the same run. Reports MB/s of both, the
// ratio project / reference, and operator-new allocations per frame.
// The encode side runs the path the protocol callers take (the message
// encoded in place into the frame, the frame handed out as a string), and
// for comparison the earlier payload path (message into a string of its
// own, copied into the packet, framed, copied out).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "app/prepush/PrepushProtocol.h"
#include "publiclib/videocomm/CVideoPacket.h"

namespace {

// Process-wide count raised by the replaced operator new forms at the end of the file. The
// benchmarks take the difference of two loads around one frame, so an allocation made by another
// thread in between would be counted as well. Relaxed order is enough because the number guards no
// other data.
std::atomic<uint64_t> g_allocs{0};

// One record of the list. The tags 0 to 4 and the required flags are repeated by hand in
// handEncode and handDecode, so a field added or renumbered here must change there too, or the
// comparisons before the timing loops fail.
struct Resource : loam::MoxStructBase {
  std::string fileId;
  int32_t type = 0;
  int64_t size = 0;
  int32_t duration = 0;
  std::string url;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(fileId, 0, true);
    is.read(type, 1, true);
    is.read(size, 2, true);
    is.read(duration, 3, false);
    is.read(url, 4, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(fileId, 0);
    os.write(type, 1);
    os.write(size, 2);
    os.write(duration, 3);
    os.write(url, 4);
  }
};

// The message itself. Its fields stand bare in the payload, with no struct begin and end around
// them, while each Resource in the list is wrapped in both. Tags 2 and 3 are unused, so the list
// follows interval directly under tag 4.
struct Reply {
  int32_t result = 0, interval = 0;
  std::vector<Resource> resources;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 0, true);
    is.read(interval, 1, true);
    is.read(resources, 4, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
    os.write(interval, 1);
    os.write(resources, 4);
  }
};

// Fixed data, so each run encodes the same bytes. Record 0 takes 56 bytes: 1 begin, 35 fileId, 2
// type, 5 size, 3 duration, 9 url, 1 end. Records from 10 on take 58, as both strings grow by a
// digit. Ten of 56 and ninety of 58 give 5780, and the fields before them 7 more, so the payload
// is 5787 bytes and needs the long string form.
Reply makeReply() {
  Reply r;
  r.interval = 600;
  for (int i = 0; i < 100; ++i) {
    Resource res;
    res.fileId = "0123456789abcdef0123456789abcdef" + std::to_string(i);
    res.type = 2;
    // The field is 64 bits wide, but these values fit in 32, so the wire carries 4 bytes for them
    // and not 8.
    res.size = 300000000LL + i;
    res.duration = 5400;
    res.url = "v/" + std::to_string(i) + ".mp4";
    r.resources.push_back(res);
  }
  return r;
}

// Sets the header values that the encoders have to share. callerEncode passes the same command, 3
// and 1 as arguments; if the two drift apart, the byte comparison in BM_MoxEncode stops the
// benchmark.
void prepare(CVideoPacket& p) {
  p.setCommand(PREPUSH_QUERY_CMD);
  p.headKind = 3;
  p.seq = 1;
}

// ---- The reference: a hand-written codec of the same records. ----

// Writes into a caller's array of fixed capacity, checking every store.
class HandWriter {
 public:
  HandWriter(uint8_t* out, size_t cap) : m_out(out), m_cap(cap) {}
  // Turns false at the first store that does not fit and stays so. A failed store leaves the
  // length alone and later, shorter ones may still go in, so the content counts only when this is
  // true at the end.
  bool ok() const { return m_ok; }
  size_t size() const { return m_len; }
  // Neither at() nor setSize() checks the capacity; the caller keeps the position and size within
  // the array. They exist for the frame header and the payload length, which are filled in after
  // the bytes behind them.
  uint8_t* at(size_t pos) { return m_out + pos; }
  void setSize(size_t n) { m_len = n; }

  void byte(uint8_t b) {
    if (m_len >= m_cap) return fail();
    m_out[m_len++] = b;
  }
  // Stores the low n bytes of v, highest first. The subtraction cannot wrap, because the checked
  // stores keep m_len at or below m_cap.
  void be(uint64_t v, int n) {
    if (m_cap - m_len < static_cast<size_t>(n)) return fail();
    for (int i = n - 1; i >= 0; --i) m_out[m_len++] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Tag and type share one byte while the tag is below 15: tag 3 with type 1 gives 0x31. The value
  // 15 in the upper half announces a tag byte of its own, so tag 15 itself already needs the
  // two-byte form.
  void head(uint8_t type, uint8_t tag) {
    if (tag < 15) {
      byte(static_cast<uint8_t>(tag << 4 | type));
    } else {
      byte(static_cast<uint8_t>(0xF0 | type));
      byte(tag);
    }
  }
  // Picks the narrowest width that holds the value, whatever the field's declared type. 600 does
  // not fit in 8 bits, so it goes out as type 1 with the bytes 02 58; zero is a head alone with no
  // value bytes.
  void integer(int64_t v, uint8_t tag) {
    if (v == 0) return head(loam::MOX_TYPE_ZERO, tag);
    int n = v >= -128 && v <= 127              ? 1
            : v >= -32768 && v <= 32767        ? 2
            : v >= INT32_MIN && v <= INT32_MAX ? 4
                                               : 8;
    head(static_cast<uint8_t>(n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3), tag);
    be(static_cast<uint64_t>(v), n);
  }
  // Up to 255 bytes the length takes one byte, beyond that four. At 255 the short form must still
  // be chosen, or the frame would differ from the project's.
  void str(const std::string& s, uint8_t tag) {
    if (s.size() <= 255) {
      head(loam::MOX_TYPE_STRING_SHORT, tag);
      byte(static_cast<uint8_t>(s.size()));
    } else {
      head(loam::MOX_TYPE_STRING_LONG, tag);
      be(s.size(), 4);
    }
    if (m_cap - m_len < s.size()) return fail();
    memcpy(m_out + m_len, s.data(), s.size());
    m_len += s.size();
  }
  void begin(uint8_t tag) { head(loam::MOX_TYPE_STRUCT_BEGIN, tag); }
  void end() { byte(0x0B); }

 private:
  void fail() { m_ok = false; }
  uint8_t* m_out;
  size_t m_cap;
  size_t m_len = 0;
  bool m_ok = true;
};

// The frame into a new array of 8192 bytes; its length in *len (0 when it did
// not fit).
uint8_t* handEncode(const Reply& reply, const CVideoPacket& hdr, size_t* len) {
  const size_t cap = 8192;
  uint8_t* out = new uint8_t[cap];
  HandWriter w(out, cap);
  // Leaves room for the 16 header bytes, which are written last because they contain the total
  // length.
  w.setSize(16);
  w.begin(0);
  w.integer(hdr.uin, 0);
  w.integer(hdr.cmd, 1);
  w.integer(hdr.headFlag, 2);
  w.integer(hdr.headKind, 3);
  w.integer(hdr.headValue, 4);
  w.integer(hdr.platform, 5);
  w.integer(hdr.seq, 6);
  w.integer(hdr.headExt1, 7);
  w.integer(hdr.headExt2, 8);
  w.end();
  const videocomm::HAccessInfo& a = hdr.accessInfo;
  w.begin(1);
  w.integer(a.i0, 0);
  w.integer(a.i1, 1);
  w.integer(a.l2, 2);
  w.integer(a.h3, 3);
  w.integer(a.i4, 4);
  w.str(a.s5, 5);
  w.str(a.s6, 6);
  w.str(a.s7, 7);
  w.str(a.s8, 8);
  w.integer(a.i9, 9);
  w.str(a.s10, 10);
  w.str(a.s11, 11);
  w.integer(a.l12, 12);
  w.integer(a.i13, 13);
  w.integer(a.l14, 14);
  w.integer(a.l15, 15);
  // Tags 16 and 18 are past the one-byte form, so these struct heads take two bytes each; the tags
  // inside start again from 0.
  w.begin(16);
  w.str(a.r16.s0, 0);
  w.str(a.r16.s1, 1);
  w.integer(a.r16.i2, 2);
  w.integer(a.r16.i3, 3);
  w.integer(a.r16.i4, 4);
  w.str(a.r16.s5, 5);
  w.integer(a.r16.i6, 6);
  w.integer(a.r16.i7, 7);
  w.integer(a.r16.i8, 8);
  w.str(a.r16.s9, 9);
  w.end();
  w.str(a.s17, 17);
  w.begin(18);
  w.str(a.r18.s0, 0);
  w.str(a.r18.s1, 1);
  w.integer(a.r18.i2, 2);
  w.str(a.r18.s3, 3);
  w.integer(a.r18.i4, 4);
  w.str(a.r18.s5, 5);
  w.str(a.r18.s6, 6);
  w.str(a.r18.s7, 7);
  w.str(a.r18.s8, 8);
  w.end();
  w.end();
  // An empty list is its head followed by a zero count under tag 0.
  w.head(loam::MOX_TYPE_LIST, 2);  // no login tokens
  w.integer(0, 0);
  // The payload as a long string, narrowed afterwards when short.
  const size_t start = w.size();
  // The body's length is unknown until the records are written, so four zero bytes hold its place.
  // Encoding straight into the frame this way avoids a separate buffer for the payload.
  w.head(loam::MOX_TYPE_STRING_LONG, 3);
  w.be(0, 4);
  w.integer(reply.result, 0);
  w.integer(reply.interval, 1);
  w.head(loam::MOX_TYPE_LIST, 4);
  w.integer(static_cast<int64_t>(reply.resources.size()), 0);
  for (const Resource& r : reply.resources) {
    w.begin(0);
    w.str(r.fileId, 0);
    w.integer(r.type, 1);
    w.integer(r.size, 2);
    w.integer(r.duration, 3);
    w.str(r.url, 4);
    w.end();
  }
  // The 5 is one head byte plus the four length bytes.
  const size_t bodyLen = w.size() - start - 5;
  if (bodyLen <= 255) {
    // 0x36 is tag 3 with the short string type. The short form has 2 bytes before the body where
    // the long one has 5, so the body moves down by 3 and the size shrinks by 3. The regions
    // overlap, hence memmove.
    w.at(start)[0] = 0x36;
    w.at(start)[1] = static_cast<uint8_t>(bodyLen);
    memmove(w.at(start + 2), w.at(start + 5), bodyLen);
    w.setSize(w.size() - 3);
  } else {
    // Fills the reserved length, highest byte first. For the 5787-byte body of makeReply() the
    // bytes are 00 00 16 9B.
    for (int i = 0; i < 4; ++i) w.at(start + 1)[i] = static_cast<uint8_t>(bodyLen >> (24 - 8 * i));
  }
  w.head(loam::MOX_TYPE_LIST, 4);  // no command bodies
  w.integer(0, 0);
  w.byte(PACKET_END_MARK);
  // The total covers the whole frame, the 16 header bytes and the end mark included, so it can be
  // taken only after the mark is stored.
  const uint32_t total = static_cast<uint32_t>(w.size());
  uint8_t* p = w.at(0);
  p[0] = PACKET_START_MARK;
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  p[5] = hdr.frameVersion;
  memset(p + 6, 0, 10);
  *len = w.ok() ? total : 0;
  return out;
}

// Reads fields in rising tag order over bytes it does not own, which must outlive it. The first
// error sticks and moves the position to the end, so later reads find nothing and a caller may run
// a whole series of reads before testing ok() once.
class HandReader {
 public:
  HandReader(const uint8_t* p, size_t n) : m_p(p), m_end(p + n) {}
  bool ok() const { return m_ok; }

  // Consumes the next head when it carries `tag` (not a struct end).
  bool field(uint8_t tag, uint8_t& type) {
    if (m_p >= m_end) return false;
    uint8_t t = m_p[0] >> 4;
    size_t n = 1;
    if (t == 15) {
      if (m_end - m_p < 2) return fail();
      t = m_p[1];
      n = 2;
    }
    type = m_p[0] & 0x0F;
    if (t != tag || type == loam::MOX_TYPE_STRUCT_END) return false;
    m_p += n;
    return true;
  }
  template <class T>
  void integer(T& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!field(tag, type)) {
      if (required) fail();
      return;
    }
    int n = type == 0 ? 1 : type == 1 ? 2 : type == 2 ? 4 : type == 3 ? 8 : type == 12 ? 0 : -1;
    // A value encoded wider than T is refused instead of being cut down. The zero type has n = 0
    // and passes even with no bytes left.
    if (n < 0 || n > static_cast<int>(sizeof(T)) || m_end - m_p < n) {
      fail();
      return;
    }
    uint64_t u = 0;
    for (int i = 0; i < n; ++i) u = u << 8 | m_p[i];
    // Extends the sign of a narrow value. The two bytes FF 38 give 0xFF38; bit 15 is set, so the
    // bits above are filled and the result is -200. Eight-byte values are left out because a shift
    // by 64 is undefined.
    if (n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t(0) << (8 * n);
    m_p += n;
    v = static_cast<T>(u);
  }
  void str(std::string& s, uint8_t tag, bool required) {
    const uint8_t* p = nullptr;
    size_t len = 0;
    // When the field is there but malformed, view() has already recorded the failure, so an
    // optional string needs no further step here.
    if (view(tag, p, len))
      s.assign(reinterpret_cast<const char*>(p), len);
    else if (required)
      fail();
  }
  // False can mean an absent optional struct, which is no error, or a failure; ok() tells them
  // apart. A field of another type under this tag fails even when the struct is optional.
  bool begin(uint8_t tag, bool required) {
    uint8_t type;
    if (!field(tag, type)) return required ? fail() : false;
    return type == loam::MOX_TYPE_STRUCT_BEGIN ? true : fail();
  }
  void end() {
    if (m_p < m_end && *m_p == 0x0B)
      ++m_p;
    else
      fail();
  }
  // A list head at `tag` and its count, checked against the bytes left.
  bool list(uint8_t tag, int32_t& count, size_t minElement) {
    uint8_t type;
    if (!field(tag, type)) return false;
    if (type != loam::MOX_TYPE_LIST) return fail();
    count = -1;
    integer(count, 0, true);
    // The product is formed in 64 bits, so a large count cannot wrap past the test. A count of 100
    // with minElement 2 needs at least 200 bytes left; this bounds the resize in handDecode by the
    // payload's size.
    if (!m_ok || count < 0 || static_cast<uint64_t>(count) * minElement > size_t(m_end - m_p))
      return fail();
    return true;
  }
  // A string field's bytes, read in place; false when absent or malformed.
  bool view(uint8_t tag, const uint8_t*& p, size_t& len) {
    uint8_t type;
    if (!field(tag, type)) return false;
    if (type == loam::MOX_TYPE_STRING_SHORT && m_p < m_end) {
      len = *m_p++;
    } else if (type == loam::MOX_TYPE_STRING_LONG && m_end - m_p >= 4) {
      len = size_t(m_p[0]) << 24 | size_t(m_p[1]) << 16 | size_t(m_p[2]) << 8 | m_p[3];
      m_p += 4;
    } else {
      return fail();
    }
    // The length comes from the input, so it is held against the bytes left before the position
    // moves.
    if (static_cast<size_t>(m_end - m_p) < len) return fail();
    p = m_p;
    m_p += len;
    return true;
  }

 private:
  // Returns false so that the bool methods can fail and return in one statement.
  bool fail() {
    m_ok = false;
    m_p = m_end;
    return false;
  }
  const uint8_t* m_p;
  const uint8_t* m_end;
  bool m_ok = true;
};

struct HandFrame {
  HAccessHead head;
  videocomm::HAccessInfo info;
  Reply reply;
};

// Checks the two marks and then reads between them. 17 is the 16 header bytes plus the end mark,
// so the size passed to the reader cannot go below zero.
bool handDecode(const std::vector<uint8_t>& frame, HandFrame& f) {
  if (frame.size() < 17 || frame[0] != PACKET_START_MARK || frame.back() != PACKET_END_MARK)
    return false;
  HandReader r(frame.data() + 16, frame.size() - 17);
  HAccessHead& h = f.head;
  if (!r.begin(0, true)) return false;
  r.integer(h.uin, 0, true);
  r.integer(h.cmd, 1, true);
  r.integer(h.headFlag, 2, true);
  r.integer(h.headKind, 3, true);
  r.integer(h.headValue, 4, true);
  r.integer(h.platform, 5, true);
  r.integer(h.seq, 6, true);
  r.integer(h.headExt1, 7, false);
  r.integer(h.headExt2, 8, false);
  r.end();
  videocomm::HAccessInfo& a = f.info;
  if (!r.begin(1, true)) return false;
  r.integer(a.i0, 0, false);
  r.integer(a.i1, 1, false);
  r.integer(a.l2, 2, false);
  r.integer(a.h3, 3, false);
  r.integer(a.i4, 4, false);
  r.str(a.s5, 5, false);
  r.str(a.s6, 6, false);
  r.str(a.s7, 7, false);
  r.str(a.s8, 8, false);
  r.integer(a.i9, 9, false);
  r.str(a.s10, 10, false);
  r.str(a.s11, 11, false);
  r.integer(a.l12, 12, false);
  r.integer(a.i13, 13, false);
  r.integer(a.l14, 14, false);
  r.integer(a.l15, 15, false);
  // An absent struct simply skips the block. A malformed one skips it too, but leaves the reader
  // failed, and the tests further down reject the frame.
  if (r.begin(16, false)) {
    r.str(a.r16.s0, 0, true);
    r.str(a.r16.s1, 1, true);
    r.integer(a.r16.i2, 2, false);
    r.integer(a.r16.i3, 3, false);
    r.integer(a.r16.i4, 4, false);
    r.str(a.r16.s5, 5, false);
    r.integer(a.r16.i6, 6, false);
    r.integer(a.r16.i7, 7, false);
    r.integer(a.r16.i8, 8, false);
    r.str(a.r16.s9, 9, false);
    r.end();
  }
  r.str(a.s17, 17, false);
  if (r.begin(18, false)) {
    r.str(a.r18.s0, 0, false);
    r.str(a.r18.s1, 1, false);
    r.integer(a.r18.i2, 2, false);
    r.str(a.r18.s3, 3, false);
    r.integer(a.r18.i4, 4, false);
    r.str(a.r18.s5, 5, false);
    r.str(a.r18.s6, 6, false);
    r.str(a.r18.s7, 7, false);
    r.str(a.r18.s8, 8, false);
    r.end();
  }
  r.end();
  int32_t tokens = 0;
  // The list may be absent or empty. A malformed one also answers false here, but then view()
  // below finds nothing and the frame is refused.
  if (r.list(2, tokens, 2) && tokens != 0) return false;  // none in this frame
  const uint8_t* payload = nullptr;
  size_t payloadLen = 0;
  if (!r.view(3, payload, payloadLen)) return false;
  int32_t bodies = 0;
  if (r.list(4, bodies, 2) && bodies != 0) return false;
  // Catches any failure among the reads above that did not return by itself, including a malformed
  // list under tag 4.
  if (!r.ok()) return false;

  // The payload is parsed in place in the frame, with a second reader that ends where the string
  // ends, so a broken record cannot run on into the fields after it.
  HandReader m(payload, payloadLen);
  Reply& reply = f.reply;
  m.integer(reply.result, 0, true);
  m.integer(reply.interval, 1, true);
  int32_t count = 0;
  if (!m.list(4, count, 2)) return false;
  reply.resources.resize(static_cast<size_t>(count));
  for (Resource& res : reply.resources) {
    // List elements all carry tag 0, whatever their position.
    if (!m.begin(0, true)) return false;
    m.str(res.fileId, 0, true);
    m.integer(res.type, 1, true);
    m.integer(res.size, 2, true);
    m.integer(res.duration, 3, false);
    m.str(res.url, 4, false);
    m.end();
  }
  return m.ok();
}

// ---- The project's path. ----

void projectEncode(const Reply& reply, CVideoPacket& p) {
  prepare(p);
  p.encodeMessage(reply, 8192);
}

// The callers' path: the frame of a message as a string.
bool callerEncode(const Reply& reply, std::string& out) {
  return prepush_protocol::EncodeMessageFrame(PREPUSH_QUERY_CMD, 3, 1, reply, out);
}

// The earlier callers' path: the message into a string, that string as the
// packet's payload, the frame copied out.
bool payloadPathEncode(const Reply& reply, std::string& out) {
  CVideoPacket p;
  prepare(p);
  p.payload = prepush_protocol::EncodeBody(reply);
  // On failure out keeps its old content.
  if (p.encode() != 0) return false;
  out.assign(reinterpret_cast<const char*>(p.buffer()), p.bufferLength());
  return true;
}

bool projectDecode(const std::vector<uint8_t>& frame, CVideoPacket& p, Reply& reply) {
  return p.decodeMessage(frame.data(), static_cast<uint32_t>(frame.size()), reply) == 0;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration times kRounds frames of the project's path, then kRounds of
// the reference.
constexpr int kRounds = 200;

// Times four encoders one after the other in each iteration, so that a change in machine speed
// falls on all of them. The ratios divide the reference's time by the other path's; above 1 means
// that path is faster than the hand-written codec.
void BM_MoxEncode(benchmark::State& state) {
  const Reply reply = makeReply();
  CVideoPacket hdr;
  prepare(hdr);
  size_t handLen = 0;
  uint8_t* handFrame = handEncode(reply, hdr, &handLen);
  const std::string hand(reinterpret_cast<const char*>(handFrame), handLen);
  delete[] handFrame;
  {
    CVideoPacket p;
    projectEncode(reply, p);
    std::string caller, payloadPath;
    // All four encoders must give identical bytes before anything is timed. The rates depend on
    // it: bytes is summed only in the first loop and then serves for the reference as well.
    if (hand != std::string(reinterpret_cast<const char*>(p.buffer()), p.bufferLength()) ||
        !callerEncode(reply, caller) || caller != hand || !payloadPathEncode(reply, payloadPath) ||
        payloadPath != hand) {
      state.SkipWithError("the encoders disagree");
      return;
    }
  }
  double tProject = 0, tRef = 0, tPacket = 0, tPayloadPath = 0;
  uint64_t bytes = 0, allocs = 0, packetAllocs = 0, payloadPathAllocs = 0, frames = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t before = g_allocs.load(std::memory_order_relaxed);
      // A new string for each frame, so no capacity is left over from the round before and the
      // allocation count is that of a single call.
      std::string out;
      callerEncode(reply, out);
      allocs += g_allocs.load(std::memory_order_relaxed) - before;
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      size_t len = 0;
      uint8_t* out = handEncode(reply, hdr, &len);
      benchmark::DoNotOptimize(out);
      delete[] out;
    }
    auto t2 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t before = g_allocs.load(std::memory_order_relaxed);
      CVideoPacket p;
      projectEncode(reply, p);
      packetAllocs += g_allocs.load(std::memory_order_relaxed) - before;
      benchmark::DoNotOptimize(p.buffer());
    }
    auto t3 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t before = g_allocs.load(std::memory_order_relaxed);
      std::string out;
      payloadPathEncode(reply, out);
      payloadPathAllocs += g_allocs.load(std::memory_order_relaxed) - before;
      benchmark::DoNotOptimize(out.data());
    }
    auto t4 = Clock::now();
    tProject += seconds(t1 - t0);
    tRef += seconds(t2 - t1);
    tPacket += seconds(t3 - t2);
    tPayloadPath += seconds(t4 - t3);
    frames += kRounds;
  }
  const double f = static_cast<double>(frames);
  state.counters["project_MBps"] = bytes / tProject / 1e6;
  state.counters["reference_MBps"] = bytes / tRef / 1e6;
  state.counters["ratio"] = tRef / tProject;
  state.counters["allocs/frame"] = static_cast<double>(allocs) / f;
  state.counters["packet_ratio"] = tRef / tPacket;
  state.counters["packet_allocs/frame"] = static_cast<double>(packetAllocs) / f;
  state.counters["payload_path_ratio"] = tRef / tPayloadPath;
  state.counters["payload_path_allocs/frame"] = static_cast<double>(payloadPathAllocs) / f;
}
BENCHMARK(BM_MoxEncode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Both decoders read the same frame, made once by the project's encoder outside the timed part.
void BM_MoxDecode(benchmark::State& state) {
  CVideoPacket src;
  projectEncode(makeReply(), src);
  const std::vector<uint8_t> frame(src.buffer(), src.buffer() + src.bufferLength());
  {
    CVideoPacket p;
    Reply a;
    HandFrame b;
    // A spot check: the record count and the last url, which sits at the end of the list and so is
    // reached only after all other records were parsed. back() needs at least one record, which
    // makeReply() provides.
    if (!projectDecode(frame, p, a) || !handDecode(frame, b) ||
        a.resources.size() != b.reply.resources.size() ||
        a.resources.back().url != b.reply.resources.back().url) {
      state.SkipWithError("the two decoders disagree");
      return;
    }
  }
  double tProject = 0, tRef = 0;
  uint64_t allocs = 0, frames = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t before = g_allocs.load(std::memory_order_relaxed);
      // Packet and reply start empty in each round, so the strings and the vector allocate again
      // and the count stays per frame.
      CVideoPacket p;
      Reply reply;
      if (!projectDecode(frame, p, reply)) state.SkipWithError("decode failed");
      allocs += g_allocs.load(std::memory_order_relaxed) - before;
      benchmark::DoNotOptimize(reply.resources.data());
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      HandFrame f;
      if (!handDecode(frame, f)) state.SkipWithError("reference decode failed");
      benchmark::DoNotOptimize(f.reply.resources.data());
    }
    auto t2 = Clock::now();
    tProject += seconds(t1 - t0);
    tRef += seconds(t2 - t1);
    frames += kRounds;
  }
  const double bytes = static_cast<double>(frame.size()) * static_cast<double>(frames);
  state.counters["project_MBps"] = bytes / tProject / 1e6;
  state.counters["reference_MBps"] = bytes / tRef / 1e6;
  state.counters["ratio"] = tRef / tProject;
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
}
BENCHMARK(BM_MoxDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

// Counts the allocations made through operator new (strings, vectors, the
// frame buffer).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator for the whole program. A request for 0 bytes becomes 1, because
// operator new must return a non-null pointer where malloc(0) may return null.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// The nothrow forms report failure by returning null, so malloc's result goes straight back; the
// attempt is counted either way.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return malloc(n ? n : 1);
}
// The replaced operator new forms take their memory from malloc, so the matching deletes must be
// replaced together with them and use free.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
