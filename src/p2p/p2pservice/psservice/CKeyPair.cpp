/*
 * Holds one value as a type code plus raw bytes and converts it to and from a serial form. The
 * numeric setters go through SetNum and the numeric getters through GetNum, which compares the
 * byte count with NumWidth before it reads. The serial form is the type byte, a 16-bit host-order
 * length for text and byte strings only, then the value. GetRealBufSize validates such a form and
 * Set(buf, len) relies on it before touching the cell; AppendToBuffer writes the form and GetSize
 * gives its size.
 */
#include "p2p/p2pservice/psservice/CKeyPair.h"

#include <string.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace {

// Value width of each numeric type code.
size_t NumWidth(uint8_t type) {
  // Text, byte strings and unknown codes have no fixed width and give 0, so callers must sort
  // those out first.
  switch (type) {
    case CKeyPair::kChar:
    case CKeyPair::kUChar:
      return 1;
    case CKeyPair::kShort:
    case CKeyPair::kUShort:
      return 2;
    case CKeyPair::kInt:
    case CKeyPair::kUInt:
    case CKeyPair::kFloat:
      return 4;
    case CKeyPair::kLong:
    case CKeyPair::kULong:
    case CKeyPair::kDouble:
      return 8;
    default:
      return 0;
  }
}

template <typename S>
S Load(const std::vector<unsigned char>& v) {
  // memcpy avoids an unaligned or aliased read of the byte vector. The vector must hold at least
  // sizeof(S) bytes, which GetNum makes sure of.
  S s;
  memcpy(&s, v.data(), sizeof(S));
  return s;
}

// Floating-point value to an integer target, truncated toward zero; values
// outside the target's range (and NaN) clamp instead of being undefined.
template <typename T>
typename std::enable_if<std::is_integral<T>::value, T>::type FloatTo(double d) {
  if (!(d == d)) return 0;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The largest 64-bit long, 2^63 - 1, has no exact double and rounds up to 2^63. The >= test
  // below therefore has to catch d == hi, or the final cast would be out of range.
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (d <= lo) return std::numeric_limits<T>::min();
  if (d >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

template <typename T>
typename std::enable_if<std::is_floating_point<T>::value, T>::type FloatTo(double d) {
  return static_cast<T>(d);
}

}  // namespace

// SetNum stores sizeof(long) bytes while NumWidth says 8 for both codes; if they differed, GetNum
// would refuse the cell.
static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8, "cell types 4 and 5 are 64-bit");

CKeyPair::CKeyPair() : m_type(kChar) {}
CKeyPair::CKeyPair(char v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(unsigned char v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(short v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(unsigned short v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(int v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(unsigned int v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(long v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(unsigned long v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(float v) : m_type(kChar) { Set(v); }
CKeyPair::CKeyPair(double v) : m_type(kChar) { Set(v); }

CKeyPair::CKeyPair(const std::string& v) : m_type(kText) {
  if (v.size() <= kMaxVarLen) Set(v);
}

CKeyPair::CKeyPair(const std::vector<unsigned char>& v) : m_type(kBytes) {
  if (v.size() <= kMaxVarLen) Set(v);
}

CKeyPair::CKeyPair(const unsigned char* buf, int len) : m_type(kChar) { Set(buf, len); }

CKeyPair::CKeyPair(const std::vector<unsigned char>& v, size_t offset) : m_type(kChar) {
  // The offset test also keeps the unsigned subtraction from wrapping.
  if (offset < v.size()) Set(v.data() + offset, static_cast<int>(v.size() - offset));
}

CKeyPair::~CKeyPair() = default;

// sizeof(T) must equal NumWidth(type), because GetNum compares the stored size with that width.
template <typename T>
void CKeyPair::SetNum(uint8_t type, T v) {
  m_type = type;
  m_value.resize(sizeof(T));
  memcpy(m_value.data(), &v, sizeof(T));
}

void CKeyPair::Set(char v) { SetNum(kChar, v); }
void CKeyPair::Set(unsigned char v) { SetNum(kUChar, v); }
void CKeyPair::Set(short v) { SetNum(kShort, v); }
void CKeyPair::Set(unsigned short v) { SetNum(kUShort, v); }
void CKeyPair::Set(int v) { SetNum(kInt, v); }
void CKeyPair::Set(unsigned int v) { SetNum(kUInt, v); }
void CKeyPair::Set(long v) { SetNum(kLong, v); }
void CKeyPair::Set(unsigned long v) { SetNum(kULong, v); }
void CKeyPair::Set(float v) { SetNum(kFloat, v); }
void CKeyPair::Set(double v) { SetNum(kDouble, v); }

// The closing NUL belongs to the stored value and to the serial length: "ab" is kept as 3 bytes
// and takes 6 in serial form.
void CKeyPair::Set(const std::string& v) {
  m_type = kText;
  m_value.assign(v.begin(), v.end());
  m_value.push_back(0);
}

void CKeyPair::Set(const std::vector<unsigned char>& v) {
  m_type = kBytes;
  m_value = v;
}

bool CKeyPair::Set(const unsigned char* buf, int len) {
  if (buf == nullptr || len <= 0) return false;
  // The form is checked in full before a member changes, which is what leaves the cell intact on
  // failure. Bytes after the form are ignored: text "ab" has size 6, so bytes 3 to 5 become the
  // value even when len is 20.
  const size_t size = GetRealBufSize(buf, static_cast<size_t>(len));
  if (size == 0) return false;
  m_type = buf[0];
  const size_t head = (m_type == kText || m_type == kBytes) ? 3 : 1;
  m_value.assign(buf + head, buf + size);
  return true;
}

template <typename T>
bool CKeyPair::GetNum(T& out) const {
  // The size test turns away a default cell, which has type 0 but no bytes. Integer sources
  // convert by plain cast and wrap, unlike the floating ones: an int cell of 300 read as unsigned
  // char gives 44, a double cell of 300.0 gives 255.
  if (m_type > kDouble || m_value.size() != NumWidth(m_type)) return false;
  switch (m_type) {
    case kChar:
      // Loading as signed char keeps type 0 signed even where plain char is unsigned, so byte 0xFF
      // reads as -1.
      out = static_cast<T>(Load<signed char>(m_value));
      break;
    case kUChar:
      out = static_cast<T>(Load<unsigned char>(m_value));
      break;
    case kShort:
      out = static_cast<T>(Load<short>(m_value));
      break;
    case kUShort:
      out = static_cast<T>(Load<unsigned short>(m_value));
      break;
    case kLong:
      out = static_cast<T>(Load<long>(m_value));
      break;
    case kULong:
      out = static_cast<T>(Load<unsigned long>(m_value));
      break;
    case kInt:
      out = static_cast<T>(Load<int>(m_value));
      break;
    case kUInt:
      out = static_cast<T>(Load<unsigned int>(m_value));
      break;
    case kFloat:
    case kDouble: {
      // Truncation toward zero; out-of-range values of an integer target
      // saturate instead of being undefined.
      const double d = m_type == kFloat ? Load<float>(m_value) : Load<double>(m_value);
      out = FloatTo<T>(d);
      break;
    }
  }
  return true;
}

bool CKeyPair::Get(char& v) const { return GetNum(v); }
bool CKeyPair::Get(unsigned char& v) const { return GetNum(v); }
bool CKeyPair::Get(short& v) const { return GetNum(v); }
bool CKeyPair::Get(unsigned short& v) const { return GetNum(v); }
bool CKeyPair::Get(int& v) const { return GetNum(v); }
bool CKeyPair::Get(unsigned int& v) const { return GetNum(v); }
bool CKeyPair::Get(long& v) const { return GetNum(v); }
bool CKeyPair::Get(unsigned long& v) const { return GetNum(v); }
bool CKeyPair::Get(float& v) const { return GetNum(v); }
bool CKeyPair::Get(double& v) const { return GetNum(v); }

bool CKeyPair::Get(std::string& v) const {
  if (m_type != kText) return false;
  const unsigned char* p = m_value.data();
  // The size bound matters for a text cell left empty by its constructor, which has no NUL to stop
  // at; it yields an empty string.
  size_t n = 0;
  while (n < m_value.size() && p[n] != 0) ++n;
  v.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool CKeyPair::Get(std::vector<unsigned char>& v) const {
  if (m_type != kBytes) return false;
  v = m_value;
  return true;
}

size_t CKeyPair::GetSize() const {
  return m_value.size() + ((m_type == kText || m_type == kBytes) ? 3 : 1);
}

bool CKeyPair::CheckSize(size_t len, uint8_t type) {
  // For numbers, len > width means that the type byte and the value both fit. For text and byte
  // strings only the minimum is tested; GetRealBufSize checks their declared length.
  switch (type) {
    case kChar:
    case kUChar:
      return len > 1;
    case kShort:
    case kUShort:
    case kBytes:
      return len > 2;
    case kInt:
    case kUInt:
    case kFloat:
      return len > 4;
    case kLong:
    case kULong:
    case kDouble:
      return len > 8;
    case kText:
      return len > 3;
    default:
      return false;
  }
}

size_t CKeyPair::GetRealBufSize(const unsigned char* buf, size_t len) {
  if (buf == nullptr || len == 0 || buf[0] > kBytes) return 0;
  const uint8_t type = buf[0];
  size_t need;
  if (type == kText || type == kBytes) {
    // The length field must be present before it is copied, and text needs one more byte for its
    // NUL.
    if (len < (type == kText ? 4u : 3u)) return 0;
    uint16_t l;
    memcpy(&l, buf + 1, 2);
    // Computed in size_t, so a length of 0xFFFF gives 65538 and does not wrap.
    need = static_cast<size_t>(l) + 3;
    if (need > len) return 0;
    // Zero length needs its own test: buf[need - 1] would then be buf[2], a zero length byte, and
    // would pass as the NUL.
    if (type == kText && (l == 0 || buf[need - 1] != 0)) return 0;
  } else {
    need = NumWidth(type) + 1;
    if (need > len) return 0;
  }
  return need;
}

void CKeyPair::AppendToBuffer(std::vector<unsigned char>& out) const {
  out.push_back(m_type);
  if (m_type == kText || m_type == kBytes) {
    // Constructors refuse longer values; a longer Set value is cut to fit
    // the 16-bit length so that the form stays readable.
    const uint16_t l = static_cast<uint16_t>(m_value.size() > 0xFFFF ? 0xFFFF : m_value.size());
    unsigned char lb[2];
    // Host byte order, as GetRealBufSize reads the length back the same way.
    memcpy(lb, &l, 2);
    out.insert(out.end(), lb, lb + 2);
    out.insert(out.end(), m_value.begin(), m_value.begin() + l);
  } else {
    out.insert(out.end(), m_value.begin(), m_value.end());
  }
}

void CKeyPair::Swap(CKeyPair& o) {
  // Exchanges the vectors' buffers without copying value bytes.
  std::swap(m_type, o.m_type);
  m_value.swap(o.m_value);
}
