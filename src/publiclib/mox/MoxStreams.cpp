// The one instance of each stream template, compiled once here so that every
// member is checked by the build.
#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"

namespace loam {

template class MoxInputStream<BufferReader>;
template class MoxOutputStream<BufferWriter>;

}  // namespace loam
