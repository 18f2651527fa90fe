// Table <-> XML: an element is a table, its attributes the table's integer,
// real and text entries, its child elements the sub-tables. Integers print
// as "%lld", reals as "%g"; other kinds are left out. Reading back, every
// attribute value goes through piDecodeVar. Thread-safe: each call builds its
// own document.
#pragma once

#include <stdint.h>

#include <string>

#include "publiclib/pi/serialization/cTable.h"

namespace publiclib {

// The indented document (no declaration) of one root element named after the
// table, or "Table" for an unnamed one. Empty (piAssert line) for null.
std::string piEncodeTableXML(cTable* pTable);
// The table of the last top-level element, with a count of 0; null for a
// parse error, a document without elements, or null bytes (piAssert line).
cTable* piDecodeTableXML(const void* pData, uint64_t length);
// piDecodeTableXML of a whole file; null with a piAssert line for an empty
// path, a file that cannot be opened, is empty or cannot be read at once.
cTable* piLoadTableXML(const char* pszPath);

}  // namespace publiclib
