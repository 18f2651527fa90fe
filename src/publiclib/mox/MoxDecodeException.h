// Exceptions of the Mox codec. Decoding reports every fault by throwing one of
// these; the packet layer and the message readers catch them. Each carries its
// message as the what() text.
//   MoxException              base of everything the codec throws
//   MoxDecodeException        read past the end of the bytes
//   MoxDecodeMismatch         wrong type code for the member being read
//   MoxDecodeRequireNotExist  a required field is absent
//   MoxDecodeInvalidValue     invalid length, count or nesting
#pragma once

#include <stdexcept>
#include <string>

namespace loam {

class MoxException : public std::runtime_error {
 public:
  explicit MoxException(const std::string& what) : std::runtime_error(what) {}
};

class MoxDecodeException : public MoxException {
 public:
  explicit MoxDecodeException(const std::string& what) : MoxException(what) {}
};

class MoxDecodeMismatch : public MoxDecodeException {
 public:
  explicit MoxDecodeMismatch(const std::string& what) : MoxDecodeException(what) {}
};

class MoxDecodeRequireNotExist : public MoxDecodeException {
 public:
  explicit MoxDecodeRequireNotExist(const std::string& what) : MoxDecodeException(what) {}
};

class MoxDecodeInvalidValue : public MoxDecodeException {
 public:
  explicit MoxDecodeInvalidValue(const std::string& what) : MoxDecodeException(what) {}
};

// printf-style formatting into a text of at most `limit` characters (the
// exception messages are bounded: 64 characters, 128 for the size messages).
std::string moxFormat(size_t limit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Thrown when a read or skip would pass the end of a buffer of `length` bytes.
[[noreturn]] void throwBufferOverflow(unsigned long long length);

}  // namespace loam
