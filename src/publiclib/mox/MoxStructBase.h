// Marker base of Mox record types. A record type T derives from it, has
// default member initialisers giving its defaults (the reader resets a record
// to T() before reading it; one that owns memory is destroyed and rebuilt in
// place, so such a record is read as a whole object, never as the base of
// another type), and declares
//   template <class R> void readFrom(loam::MoxInputStream<R>& is);
//   template <class W> void writeTo(loam::MoxOutputStream<W>& os) const;
// which read and write its fields in ascending tag order. A whole message
// (fields at top level, no enclosing record) uses the same two routines on a
// stream directly.
#pragma once

namespace loam {

struct MoxStructBase {};

}  // namespace loam
