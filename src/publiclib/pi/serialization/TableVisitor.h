// Builds a cTable from an XML document walk: each element becomes a table
// named after it, its attributes its entries (through piDecodeVar) and its
// child elements sub-tables under their names. A repeated attribute or child
// name keeps the first. One visitor serves one walk on one thread.
#pragma once

#include <tinyxml2.h>

#include <vector>

#include "publiclib/pi/serialization/cTable.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace publiclib {

class TableVisitor : public tinyxml2::XMLVisitor {
 public:
  TableVisitor();
  ~TableVisitor() override;
  TableVisitor(const TableVisitor&) = delete;
  TableVisitor& operator=(const TableVisitor&) = delete;

  // False (the walk stops) when a table cannot be allocated.
  bool VisitEnter(const tinyxml2::XMLElement& element,
                  const tinyxml2::XMLAttribute* firstAttribute) override;
  bool VisitExit(const tinyxml2::XMLElement& element) override;

  // The table of the last finished top-level element, handed over with a
  // count of 0 (null when there was none); the visitor lets go of it.
  cTable* TakeResult();
  // True once a VisitEnter has stopped the walk (the document's own Accept
  // still answers true then).
  bool Failed() const { return mbFailed; }

 private:
  bool mbFailed;
  std::vector<cSmartPtr<cTable> > mStack;
  cSmartPtr<cTable> mptrResult;
};

}  // namespace publiclib
