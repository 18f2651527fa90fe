/*
 * Turns a table into XML text and back. Encoding walks the table recursively, adding attributes
 * and child elements to a tinyxml2 document that is then printed to memory. Decoding parses the
 * bytes and lets a TableVisitor build the table while the document is walked; loading a file reads
 * it whole into a buffer and hands that to the decoder.
 */
#include "publiclib/pi/serialization/piTableXML.h"

#include <tinyxml2.h>

#include "publiclib/pi/file/cFile.h"
#include "publiclib/pi/serialization/TableVisitor.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/piAssert.h"
#include "publiclib/pi/utility/piString.h"

namespace publiclib {

namespace {

// Fills element from table, entries in ascending key order.
void WriteTable(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* element, const cTable& table) {
  const cTable::Entries& entries = table.GetEntries();
  for (cTable::Entries::const_iterator it = entries.begin(); it != entries.end(); ++it) {
    const char* key = it->first.c_str();
    switch (table.GetType(key)) {
      case Var::VAR_I32:
      case Var::VAR_I64:
        element->SetAttribute(
            key, piFormatString("%lld", static_cast<long long>(table.GetI64(key, 0))).c_str());
        break;
      case Var::VAR_F32:
      case Var::VAR_F64:
        // "%g" keeps six significant digits and drops trailing zeros: 0.5 is written as "0.5", but
        // 2.0 as "2", which piDecodeVar reads back as an integer.
        element->SetAttribute(key, piFormatString("%g", table.GetF64(key, 0)).c_str());
        break;
      case Var::VAR_STRING:
        element->SetAttribute(key, table.GetString(key, "").c_str());
        break;
      case Var::VAR_TABLE: {
        // The document allocates and owns the element; inserting it only gives it its place in the
        // tree.
        tinyxml2::XMLElement* child = doc.NewElement(key);
        element->InsertEndChild(child);
        // The dereference relies on the case label: a value of the table kind never holds a null
        // pointer, so the null default is not returned here.
        WriteTable(doc, child, *table.GetTable(key, NULL));
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

std::string piEncodeTableXML(cTable* pTable) {
  piAssert(pTable != NULL, "");
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  const std::string& name = pTable->GetName();
  tinyxml2::XMLElement* root = doc.NewElement(name.empty() ? "Table" : name.c_str());
  doc.InsertEndChild(root);
  WriteTable(doc, root, *pTable);
  tinyxml2::XMLPrinter printer(NULL, false);
  doc.Print(&printer);
  // The text belongs to the printer, so it is copied into the returned string before the printer
  // is destroyed.
  return printer.CStr();
}

cTable* piDecodeTableXML(const void* pData, uint64_t length) {
  piAssert(pData != NULL, NULL);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.Parse(static_cast<const char*>(pData), static_cast<size_t>(length)) !=
      tinyxml2::XML_SUCCESS) {
    return NULL;
  }
  TableVisitor visitor;
  if (!doc.Accept(&visitor) || visitor.Failed()) return NULL;
  return visitor.TakeResult();
}

cTable* piLoadTableXML(const char* pszPath) {
  piAssert(!piIsStringEmpty(pszPath), NULL);
  cSmartPtr<iFile> ptrFile(piCreateFile(pszPath, PI_FILE_READ));
  piAssert(!ptrFile.IsNull(), NULL);
  const int64_t ldSize = ptrFile->GetSize();
  // This also turns away a negative size, which would become a huge count in the unsigned cast
  // below.
  piAssert(ldSize > 0, NULL);
  cSmartPtr<iMemory> ptrBuffer(piCreateMemory(static_cast<uint64_t>(ldSize)));
  piAssert(!ptrBuffer.IsNull(), NULL);
  piAssert(ptrFile->Read(ptrBuffer->Ptr(), ldSize) == ldSize, NULL);
  return piDecodeTableXML(ptrBuffer->Ptr(), static_cast<uint64_t>(ldSize));
}

}  // namespace publiclib
