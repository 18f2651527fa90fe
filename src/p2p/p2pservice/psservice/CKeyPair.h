// One typed value of an old peer-server message bag: a type code (0..11) and
// the value bytes, numbers in host byte order. Owned by one bag and used by
// one thread at a time. Failures are reported only by bool results; a
// failed Get leaves its output unchanged.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class CKeyPair {
 public:
  enum Type : uint8_t {
    kChar = 0,
    kUChar = 1,
    kShort = 2,
    kUShort = 3,
    kLong = 4,
    kULong = 5,
    kInt = 6,
    kUInt = 7,
    kFloat = 8,
    kDouble = 9,
    kText = 10,
    kBytes = 11,
  };
  // Longest text or byte string a constructor takes (length + 1 <= 0xFFFE).
  static const size_t kMaxVarLen = 0xFFFD;

  CKeyPair();
  explicit CKeyPair(char v);
  explicit CKeyPair(unsigned char v);
  explicit CKeyPair(short v);
  explicit CKeyPair(unsigned short v);
  explicit CKeyPair(int v);
  explicit CKeyPair(unsigned int v);
  explicit CKeyPair(long v);
  explicit CKeyPair(unsigned long v);
  explicit CKeyPair(float v);
  explicit CKeyPair(double v);
  // Type 10 / 11; an over-long value leaves the cell of that type but empty.
  explicit CKeyPair(const std::string& v);
  explicit CKeyPair(const std::vector<unsigned char>& v);
  // From a serial form: at buf, or in v after offset. An incomplete form
  // leaves an empty cell of type 0.
  CKeyPair(const unsigned char* buf, int len);
  CKeyPair(const std::vector<unsigned char>& v, size_t offset);
  virtual ~CKeyPair();

  void Set(char v);
  void Set(unsigned char v);
  void Set(short v);
  void Set(unsigned short v);
  void Set(int v);
  void Set(unsigned int v);
  void Set(long v);
  void Set(unsigned long v);
  void Set(float v);
  void Set(double v);
  void Set(const std::string& v);
  void Set(const std::vector<unsigned char>& v);
  // Reads a serial form; false (cell unchanged) when it is not complete.
  bool Set(const unsigned char* buf, int len);
  bool Init(const unsigned char* buf, int len) { return Set(buf, len); }

  // Numeric conversion of a numeric cell (types 0..9); false otherwise.
  bool Get(char& v) const;
  bool Get(unsigned char& v) const;
  bool Get(short& v) const;
  bool Get(unsigned short& v) const;
  bool Get(int& v) const;
  bool Get(unsigned int& v) const;
  bool Get(long& v) const;
  bool Get(unsigned long& v) const;
  bool Get(float& v) const;
  bool Get(double& v) const;
  // Text up to its first NUL (type 10 only); bytes (type 11 only).
  bool Get(std::string& v) const;
  bool Get(std::vector<unsigned char>& v) const;

  uint8_t GetType() const { return m_type; }
  const std::vector<unsigned char>& Value() const { return m_value; }
  // Size of the serial form: value + 3 for types 10 and 11, value + 1 else.
  size_t GetSize() const;
  // Whether len bytes are more than a serial form of type needs before its
  // value; false for an unknown type.
  static bool CheckSize(size_t len, uint8_t type);
  // Length of the complete serial form at buf, 0 when it is not complete.
  static size_t GetRealBufSize(const unsigned char* buf, size_t len);
  void AppendToBuffer(std::vector<unsigned char>& out) const;

  bool operator==(const CKeyPair& o) const { return m_type == o.m_type && m_value == o.m_value; }
  bool operator!=(const CKeyPair& o) const { return !(*this == o); }
  void Swap(CKeyPair& o);

 private:
  template <typename T>
  void SetNum(uint8_t type, T v);
  template <typename T>
  bool GetNum(T& out) const;

  uint8_t m_type;
  std::vector<unsigned char> m_value;
};
