/*
 * Turns the nested enter and exit calls of an XML walk into nested tables by means of a stack.
 * Entering an element pushes its table with the attributes set; leaving it pops the table into its
 * parent or, at the top, into the result.
 */
#include "publiclib/pi/serialization/TableVisitor.h"

#include <string.h>

#include <new>

#include "publiclib/pi/serialization/Var.h"

namespace publiclib {

TableVisitor::TableVisitor() : mbFailed(false) {}

TableVisitor::~TableVisitor() {}

bool TableVisitor::VisitEnter(const tinyxml2::XMLElement& element,
                              const tinyxml2::XMLAttribute* firstAttribute) {
  cSmartPtr<cTable> ptrTable(new (std::nothrow) cTable());
  if (ptrTable.IsNull()) {
    mbFailed = true;
    return false;
  }
  ptrTable->SetName(element.Name());
  for (const tinyxml2::XMLAttribute* a = firstAttribute; a != NULL; a = a->Next()) {
    const char* value = a->Value();
    if (a->Name() == NULL || value == NULL) continue;
    // "12" is stored as an integer, "1.5" as a real, and an empty value as null.
    ptrTable->Set(a->Name(), piDecodeVar(value, strlen(value)));
  }
  mStack.push_back(ptrTable);
  return true;
}

bool TableVisitor::VisitExit(const tinyxml2::XMLElement& element) {
  // tinyxml2 calls VisitExit even after VisitEnter returned false, so the stack can be empty here.
  if (mStack.empty()) return true;
  // This reference keeps the table alive across the pop.
  cSmartPtr<cTable> ptrTable = mStack.back();
  mStack.pop_back();
  if (!mStack.empty()) {
    const char* name = element.Name() != NULL ? element.Name() : "";
    ptrTable->SetName(name);
    mStack.back()->Set(name, Var(ptrTable.Get()));
  }
  mptrResult = ptrTable;
  return true;
}

cTable* TableVisitor::TakeResult() {
  cTable* table = mptrResult.Get();
  if (table == NULL) return NULL;
  // Keeps the table alive while mptrResult lets go of it.
  table->Retain();
  mptrResult = NULL;
  // Back to the count a factory hands out, without destroying it.
  table->Reduce();
  return table;
}

}  // namespace publiclib
