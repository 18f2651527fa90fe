// Old peer-server packet parser on arbitrary bytes. The first byte picks the
// path: 0 plain, 1 raw bytes under a key (decryption of garbage), 2 the body
// after the header encrypted first, so that the body readers run behind the
// decryption step; 3 the same packet under the initial key, framed and handed
// to the session's dispatch (login, redirect and heartbeat answers) from the
// redirect server or the current peer server (the second byte chooses).
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "p2p/p2pservice/psservice/CP2PProtocol.h"
#include "p2p/p2pservice/psservice/PSService.h"

namespace {

// A service that knows its redirect server and sends nowhere.
PSService* Session() {
  static PSService* ps = [] {
    PSService* s = new PSService();
    s->Init(nullptr, "127.0.0.10", "", 20);
    s->GetChannel()->SetSender([](const std::string&, unsigned short, const char*, int) {});
    s->GetChannel()->DoRequestRedirect();
    return s;
  }();
  return ps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static const unsigned char key[16] = {'Q', 'e', '4', 'N', 'w', '8', 'T', 'a',
                                        'J', 'c', '2', 'H', 'p', '6', 'Y', 's'};
  static CP2PProtocol codec;
  static CP2PProtocol::Bag bag;  // reused, as the callers reuse theirs
  const int mode = data[0] % 4;
  if (mode == 3 && size < 2) return 0;
  const bool fromServer = mode == 3 && (data[1] & 1) != 0;
  if (mode == 3) {
    ++data;
    --size;
  }
  const char* packet = reinterpret_cast<const char*>(data + 1);
  const unsigned len = static_cast<unsigned>(size - 1);
  if (mode == 0) {
    codec.UnSerialize(packet, len, bag, nullptr);
  } else if (mode == 1) {
    codec.UnSerialize(packet, len, bag, key);
  } else {
    const unsigned header =
        len > 3 && CP2PProtocol::IsCmdWithErrorNo(static_cast<unsigned char>(packet[3])) ? 11 : 10;
    if (len < header) return 0;
    std::vector<unsigned char> framed(packet, packet + header);
    framed.resize(header + (len - header) + 17);
    CCrypt c;
    const unsigned char* k = mode == 3 ? Session()->GetPublicKey() : key;
    c.SetKey(k, 16);
    c.SetArith(0, 0);
    int n = 0;
    c.Encrypt(data + 1 + header, static_cast<int>(len - header), framed.data() + header, n);
    framed.resize(header + static_cast<size_t>(n));
    if (mode == 3) {
      // Before the frame bytes go in front: the frame's length field.
      const size_t plen = framed.size();
      if (plen > 0xFFFF) return 0;
      framed.insert(framed.begin(), {0xFE, static_cast<unsigned char>(plen),
                                     static_cast<unsigned char>(plen >> 8)});
      bool loginOK = false;
      Session()->UDP_RecvDataResult(fromServer ? "127.0.0.20" : "127.0.0.10",
                                    fromServer ? 9000 : 8000,
                                    reinterpret_cast<const char*>(framed.data()),
                                    static_cast<int>(framed.size()), loginOK);
      return 0;
    }
    codec.UnSerialize(reinterpret_cast<const char*>(framed.data()),
                      static_cast<unsigned>(framed.size()), bag, key);
  }
  // Read back what was stored, as a caller would.
  for (const auto& kv : bag.GetMap()) {
    std::vector<unsigned char> bytes;
    unsigned int v = 0;
    kv.second->Get(bytes);
    kv.second->Get(v);
  }
  return 0;
}
