// The records of the profile exchange: the request payload and the reply
// payload of a PROFILE_CONFIG_CMD packet, as Mox fields. Shared by the
// exchange in GlobalConfig.cpp, the tests and the fuzz target; the exchange
// itself (link, retries, applying the reply) lives in GlobalConfig.
//
// Plain values: any thread, no lock. readFrom throws the Mox decode errors
// (loam::MoxDecodeException) on a bad payload; the caller catches them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "publiclib/mox/MoxStructBase.h"

// The payload of the profile request, fields at top level.
struct ProfileConfigRequest {
  std::string mac;
  int64_t tag1 = -1;
  int32_t tag2 = 0;
  int32_t tag3 = 0;
  int32_t diskState = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(mac, 0, true);
    is.read(tag1, 1, true);
    is.read(tag2, 2, true);
    is.read(tag3, 3, true);
    is.read(diskState, 4, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(mac, 0);
    os.write(tag1, 1);
    os.write(tag2, 2);
    os.write(tag3, 3);
    os.write(diskState, 4);
  }
};

namespace p2p_server {

// One period of an upload-mode record; read and discarded.
struct P2pModePeriod : loam::MoxStructBase {
  int64_t l0 = 0;
  int64_t l1 = 0;
  int32_t i2 = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(l0, 0, true);
    is.read(l1, 1, true);
    is.read(i2, 2, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(l0, 0);
    os.write(l1, 1);
    os.write(i2, 2);
  }
};

}  // namespace p2p_server

// The tag-3 record of the reply; skipped to its end after these fields.
struct ProfileModeRecord : loam::MoxStructBase {
  std::vector<p2p_server::P2pModePeriod> periods;
  double d1 = 128.0;
  int32_t i2 = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(periods, 0, false);
    is.read(d1, 1, false);
    is.read(i2, 2, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(periods, 0);
    os.write(d1, 1);
    os.write(i2, 2);
  }
};

// The payload of the profile reply, fields at top level.
struct ProfileConfigReply {
  std::string s0;
  int32_t result = 0;
  int32_t uploadMode = 2;
  ProfileModeRecord r3;
  int64_t l4 = 0;
  double diskQuotaGB = 128.0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(s0, 0, true);
    is.read(result, 1, true);
    is.read(uploadMode, 2, false);
    is.read(r3, 3, false);
    is.read(l4, 4, false);
    is.read(diskQuotaGB, 5, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(s0, 0);
    os.write(result, 1);
    os.write(uploadMode, 2);
    os.write(r3, 3);
    os.write(l4, 4);
    os.write(diskQuotaGB, 5);
  }
};
