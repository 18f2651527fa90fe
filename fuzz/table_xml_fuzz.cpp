// Table XML reader on arbitrary bytes: a decoded table is encoded and the
// encoded text decoded again.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "publiclib/pi/serialization/cTable.h"
#include "publiclib/pi/serialization/piTableXML.h"
#include "publiclib/pi/utility/cSmartPtr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kEmpty = 0;
  publiclib::cSmartPtr<publiclib::cTable> table(
      publiclib::piDecodeTableXML(size > 0 ? data : &kEmpty, size));
  if (table.IsNull()) return 0;
  const std::string xml = publiclib::piEncodeTableXML(table.Get());
  publiclib::cSmartPtr<publiclib::cTable> again(
      publiclib::piDecodeTableXML(xml.data(), xml.size()));
  (void)again;
  return 0;
}
