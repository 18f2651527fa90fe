/*
 * Checks the conversion of a cTable to XML text and back, and the loading of such text from a
 * file. Plain values become attributes and nested tables become child elements; on the way back
 * the type of each attribute is worked out from its text alone, so a round trip keeps the
 * structure but can change a type. Encoded text is mostly parsed again with tinyxml2 and compared
 * as a shape, which makes indentation irrelevant. Decoded tables come back with one reference,
 * which a cSmartPtr takes over.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "publiclib/pi/serialization/cTable.h"
#include "publiclib/pi/serialization/piTableXML.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "support/PiAssertCapture.h"
#include "support/TempDir.h"

using namespace publiclib;
using testsupport::HasAssertLine;
using testsupport::StderrOf;

namespace {

// Structure of an element, independent of the printed whitespace:
// name{attr=value,...}[children...]
std::string Shape(const tinyxml2::XMLElement* e) {
  // Visits child elements only, so text and comments do not show. Attributes keep their document
  // order, which makes that order part of each comparison. For example, <a x="1"><b/></a> gives
  // a{x=1}[b{}].
  std::string out = e->Name();
  out += "{";
  for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != NULL; a = a->Next()) {
    // The comma goes before each attribute except the first, which is recognised by its address.
    if (a != e->FirstAttribute()) out += ",";
    out += std::string(a->Name()) + "=" + a->Value();
  }
  out += "}";
  for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c != NULL;
       c = c->NextSiblingElement()) {
    out += "[" + Shape(c) + "]";
  }
  return out;
}

// Parses printed XML; the shape of its only root element, or "<error>".
std::string ShapeOfText(const std::string& xml) {
  // The document owns its elements, so the shape is built as a separate string before doc is
  // destroyed.
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) return "<error>";
  const tinyxml2::XMLElement* root = doc.RootElement();
  // tinyxml2 accepts several top-level elements, so a second root has to be looked for explicitly.
  if (root == NULL || root->NextSiblingElement() != NULL) return "<not one root>";
  return Shape(root);
}

// Passes the exact length, without relying on a terminator. The caller must take over the returned
// reference; the result is null when nothing could be decoded.
cTable* Decode(const std::string& xml) { return piDecodeTableXML(xml.data(), xml.size()); }

}  // namespace

TEST(TableXMLTest, EncodeMapsEntriesToAttributesAndChildren) {
  cSmartPtr<cTable> cfg(new cTable());
  cfg->SetName("cfg");
  cfg->Set("a", Var(5LL));
  cfg->Set("b", Var(0.1));
  cfg->Set("c", Var("x y"));
  cSmartPtr<cTable> d(new cTable());
  d->Set("e", Var(7));
  cfg->Set("d", Var(d.Get()));
  // Kinds without a text form are left out.
  cfg->Set("flag", Var(true));
  cfg->Set("nothing", Var());
  static int pointee;
  cfg->Set("ptr", Var(static_cast<void*>(&pointee)));
  cSmartPtr<iMemory> mem(piCreateMemory(1));
  cfg->Set("obj", Var(static_cast<iRefObject*>(mem.Get())));
  cfg->Set("f", Var(2.7182818f));
  cfg->Set("q", Var("<&\">'"));

  const std::string xml = piEncodeTableXML(cfg.Get());
  EXPECT_EQ(std::string::npos, xml.find("<?xml")) << xml;
  // Attributes come out in key order, so f and q follow c although they were set last, and the
  // child d comes after all of them. Reals are printed with six significant digits, which turns
  // 2.7182818 into 2.71828. The parser undoes the escaping of q.
  EXPECT_EQ("cfg{a=5,b=0.1,c=x y,f=2.71828,q=<&\">'}[d{e=7}]", ShapeOfText(xml)) << xml;
  EXPECT_NE(std::string::npos, xml.find('\n'));  // indented form

  cSmartPtr<cTable> unnamed(new cTable());
  // A table without a name is written under the element name "Table".
  EXPECT_EQ("Table{}", ShapeOfText(piEncodeTableXML(unnamed.Get())));
  cSmartPtr<cTable> empty(new cTable());
  empty->SetName("e");
  // The text itself is compared here: an element without entries closes itself, and a newline ends
  // the output.
  EXPECT_EQ("<e/>\n", piEncodeTableXML(empty.Get()));

  // Starts non-empty so that the empty result must come from the call.
  std::string out = "x";
  std::string err = StderrOf([&] { out = piEncodeTableXML(NULL); });
  EXPECT_EQ("", out);
  EXPECT_TRUE(HasAssertLine(err, "pTable != NULL")) << err;
}

TEST(TableXMLTest, DecodeTypesAttributesThroughDecodeVar) {
  cSmartPtr<cTable> t(
      Decode("<?xml version=\"1.0\"?>\n<!-- note -->\n"
             "<root n=\"12\" s=\"12a\" r=\"2.71828\" e=\"1e+20\" amp=\"a&amp;b\" sp=\" 1\">"
             "text<inner k=\"-3\"><leaf v=\".5\"/></inner></root>"));
  ASSERT_FALSE(t.IsNull());
  // The smart pointer took over the returned reference without adding another.
  EXPECT_EQ(1, t->GetRefCount());
  EXPECT_EQ("root", t->GetName());
  EXPECT_EQ(Var::VAR_I64, t->GetType("n"));
  EXPECT_EQ(12, t->GetI64("n", 0));
  EXPECT_EQ(Var::VAR_STRING, t->GetType("s"));
  EXPECT_EQ("12a", t->GetString("s", ""));
  EXPECT_EQ(Var::VAR_F64, t->GetType("r"));
  EXPECT_DOUBLE_EQ(2.71828, t->GetF64("r", 0));
  // "1e+20" has no decimal point, so it does not count as a real and stays text.
  EXPECT_EQ(Var::VAR_STRING, t->GetType("e"));
  EXPECT_EQ("a&b", t->GetString("amp", ""));
  // The leading space is kept and stops the value from being read as a number.
  EXPECT_EQ(" 1", t->GetString("sp", ""));
  // GetTable lends a plain pointer without a reference, so inner and leaf are valid only while t
  // is alive.
  cTable* inner = t->GetTable("inner", NULL);
  ASSERT_NE(nullptr, inner);
  EXPECT_EQ("inner", inner->GetName());
  EXPECT_EQ(-3, inner->GetI64("k", 0));
  cTable* leaf = inner->GetTable("leaf", NULL);
  ASSERT_NE(nullptr, leaf);
  EXPECT_DOUBLE_EQ(0.5, leaf->GetF64("v", 0));
  // Six attributes plus the child inner; the loose text adds no entry.
  EXPECT_EQ(7u, t->GetEntries().size());
}

// A name already in the table is not replaced, and attributes take precedence over child elements
// of the same name.
TEST(TableXMLTest, RepeatedNamesKeepTheFirst) {
  cSmartPtr<cTable> t(Decode("<r a=\"1\" a2=\"x\"><x id=\"1\"/><x id=\"2\"/><a id=\"3\"/></r>"));
  ASSERT_FALSE(t.IsNull());
  ASSERT_NE(nullptr, t->GetTable("x", NULL));
  EXPECT_EQ(1, t->GetTable("x", NULL)->GetI64("id", 0));
  // The attribute a stays; the child element a is dropped.
  EXPECT_EQ(Var::VAR_I64, t->GetType("a"));
  EXPECT_EQ(1, t->GetI64("a", 0));
  // Left are a, a2 and the first x; the second x and the element a added nothing.
  EXPECT_EQ(3u, t->GetEntries().size());

  // Several top-level elements: the last one is the result.
  cSmartPtr<cTable> last(Decode("<first a=\"1\"/><second b=\"2\"/>"));
  ASSERT_FALSE(last.IsNull());
  EXPECT_EQ("second", last->GetName());
  EXPECT_EQ(2, last->GetI64("b", 0));
}

TEST(TableXMLTest, EncodeThenDecodeFollowsTheRoundTripRules) {
  cSmartPtr<cTable> cfg(new cTable());
  cfg->SetName("cfg");
  cfg->Set("i32", Var(7));
  // Needs more than 32 bits and a sign, so a narrowing step anywhere on the way would show.
  cfg->Set("i64", Var(-(1LL << 40)));
  cfg->Set("e", Var(2.7182818));
  cfg->Set("big", Var(1e20));  // printed 1e+20: comes back as text
  cfg->Set("t", Var("hello <world>"));
  cfg->Set("num", Var("42"));  // a text that spells a number comes back as one
  cSmartPtr<cTable> sub(new cTable());
  sub->Set("z", Var(1.5));
  cfg->Set("sub", Var(sub.Get()));

  const std::string xml = piEncodeTableXML(cfg.Get());
  cSmartPtr<cTable> back(Decode(xml));
  ASSERT_FALSE(back.IsNull()) << xml;
  EXPECT_EQ("cfg", back->GetName());
  // The text does not record the integer's width, so a 32-bit value returns as a 64-bit one.
  EXPECT_EQ(Var::VAR_I64, back->GetType("i32"));
  EXPECT_EQ(7, back->GetI64("i32", 0));
  EXPECT_EQ(-(1LL << 40), back->GetI64("i64", 0));
  EXPECT_EQ(Var::VAR_F64, back->GetType("e"));
  // Compared with the shortened value, since the digits after 2.71828 were lost in printing.
  EXPECT_DOUBLE_EQ(2.71828, back->GetF64("e", 0));
  EXPECT_EQ(Var::VAR_STRING, back->GetType("big"));
  EXPECT_EQ("1e+20", back->GetString("big", ""));
  EXPECT_EQ("hello <world>", back->GetString("t", ""));
  EXPECT_EQ(Var::VAR_I64, back->GetType("num"));
  ASSERT_NE(nullptr, back->GetTable("sub", NULL));
  EXPECT_DOUBLE_EQ(1.5, back->GetTable("sub", NULL)->GetF64("z", 0));
  // A second pass prints the same structure.
  EXPECT_EQ(ShapeOfText(xml), ShapeOfText(piEncodeTableXML(back.Get())));
}

TEST(TableXMLTest, MalformedOrEmptyInputGivesNull) {
  // Besides broken markup the list has inputs without any element, such as a lone comment, and
  // "<a/><", where a complete element is followed by a stray character. Even then no partial table
  // is returned.
  const std::vector<std::string> bad = {
      "",           "<a",       "<a></b>",        "<a x=\"1></a>", "just text",
      "<!-- c -->", "<a x=1/>", "<a><b></a></b>", "<a/><",         "\xFF\xFE<",
  };
  for (const std::string& xml : bad) {
    cSmartPtr<cTable> t(Decode(xml));
    EXPECT_TRUE(t.IsNull()) << xml;
  }
  // A non-null marker that is not dereferenced; finding null afterwards proves that the call's
  // result was stored.
  cTable* t = reinterpret_cast<cTable*>(1);
  std::string err = StderrOf([&] { t = piDecodeTableXML(NULL, 4); });
  EXPECT_EQ(nullptr, t);
  EXPECT_TRUE(HasAssertLine(err, "pData != NULL")) << err;
  // Only the given length is parsed.
  const std::string text = "<a x=\"1\"/>garbage<";
  // The first ten bytes are exactly <a x="1"/>. Reading further would reach the unfinished tag at
  // the end and fail.
  cSmartPtr<cTable> prefix(piDecodeTableXML(text.data(), 10));
  ASSERT_FALSE(prefix.IsNull());
  EXPECT_EQ(1, prefix->GetI64("x", 0));
}

TEST(TableXMLTest, LoadFromFile) {
  testsupport::TempDir dir;
  cTable* t = reinterpret_cast<cTable*>(1);
  std::string err = StderrOf([&] { t = piLoadTableXML(""); });
  EXPECT_EQ(nullptr, t);
  EXPECT_TRUE(HasAssertLine(err, "!piIsStringEmpty(pszPath)")) << err;
  err = StderrOf([&] { t = piLoadTableXML(NULL); });
  EXPECT_EQ(nullptr, t);

  err = StderrOf([&] { t = piLoadTableXML((dir / "missing.xml").c_str()); });
  EXPECT_EQ(nullptr, t);
  // A missing file gets past the path check and is caught when no file object results.
  EXPECT_TRUE(HasAssertLine(err, "!ptrFile.IsNull()")) << err;

  const std::string empty = dir / "empty.xml";
  FILE* f = fopen(empty.c_str(), "w");
  ASSERT_NE(nullptr, f);
  // Closing at once leaves a file that opens but has zero bytes, which separates the size check
  // from the open check.
  fclose(f);
  err = StderrOf([&] { t = piLoadTableXML(empty.c_str()); });
  EXPECT_EQ(nullptr, t);
  EXPECT_TRUE(HasAssertLine(err, "ldSize > 0")) << err;

  const std::string good = dir / "good.xml";
  f = fopen(good.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("<settings port=\"8080\" host=\"a.vidhub.invalid\"><sub v=\"1.25\"/></settings>\n", f);
  // fclose writes out the buffered text, so it must come before the load.
  fclose(f);
  cSmartPtr<cTable> loaded(piLoadTableXML(good.c_str()));
  ASSERT_FALSE(loaded.IsNull());
  EXPECT_EQ("settings", loaded->GetName());
  EXPECT_EQ(8080, loaded->GetI64("port", 0));
  // The dots in the host do not make it a number; it stays text, while port becomes an integer.
  EXPECT_EQ("a.vidhub.invalid", loaded->GetString("host", ""));
  EXPECT_DOUBLE_EQ(1.25, loaded->GetTable("sub", NULL)->GetF64("v", 0));

  // A directory opens but cannot be read.
  err = StderrOf([&] { t = piLoadTableXML(dir.path().c_str()); });
  EXPECT_EQ(nullptr, t);
}
