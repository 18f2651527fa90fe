/*
 * Checks the tagged value type Var, the text decoder piDecodeVar that builds one from bytes, and
 * the keyed table cTable that stores them. Most checks run over case tables in which a row gives
 * an input and the results expected from the getters. The reference tests start from objects held
 * once by a cSmartPtr, so an expected count is that one plus the number of Vars or table entries
 * holding the object. Getters report a missing or unsuitable value by returning the caller's
 * default.
 */
#include "publiclib/pi/serialization/Var.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <limits>
#include <string>
#include <vector>

#include "publiclib/pi/serialization/cTable.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "support/PiAssertCapture.h"

using namespace publiclib;
using testsupport::HasAssertLine;
using testsupport::StderrOf;

namespace {

// Only its address is used, as an example of a plain pointer value.
int g_pointee = 0;

}  // namespace

TEST(VarTest, ConstructorsGiveTheirTags) {
  cSmartPtr<cTable> table(new cTable());
  cSmartPtr<iMemory> mem(piCreateMemory(1));
  // 2^40 does not fit in 32 bits, so the final check would expose a narrowed value.
  const int64_t big = int64_t(1) << 40;
  struct Case {
    const char* name;
    Var v;
    int32_t type;
  };
  // The casts select the constructor for each kind of null. Whatever the kind, a null pointer
  // gives VAR_NULL, so a Var tagged as object, table, pointer or text had a non-null source.
  const Case cases[] = {
      {"null", Var(), Var::VAR_NULL},
      {"bool", Var(true), Var::VAR_BOOLEAN},
      {"int", Var(7), Var::VAR_I32},
      {"int64_t", Var(big), Var::VAR_I64},
      {"long", Var(5L), Var::VAR_I64},
      {"long long", Var(5LL), Var::VAR_I64},
      {"float", Var(1.5f), Var::VAR_F32},
      {"double", Var(1.5), Var::VAR_F64},
      {"text", Var("abc"), Var::VAR_STRING},
      {"null text", Var(static_cast<const char*>(NULL)), Var::VAR_NULL},
      {"pointer", Var(static_cast<void*>(&g_pointee)), Var::VAR_POINTER},
      {"null pointer", Var(static_cast<void*>(NULL)), Var::VAR_NULL},
      {"object", Var(static_cast<iRefObject*>(mem.Get())), Var::VAR_OBJECT},
      {"null object", Var(static_cast<iRefObject*>(NULL)), Var::VAR_NULL},
      {"table", Var(table.Get()), Var::VAR_TABLE},
      {"null table", Var(static_cast<cTable*>(NULL)), Var::VAR_NULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type, c.v.GetType()) << c.name;
    EXPECT_EQ(c.type == Var::VAR_NULL, c.v.IsNull()) << c.name;
    // A table counts as an object too, although it has its own tag.
    EXPECT_EQ(c.type == Var::VAR_OBJECT || c.type == Var::VAR_TABLE, c.v.IsObject()) << c.name;
    // This is the Var's own count, not that of the object it holds: it is 0 even in the rows for
    // mem and table.
    EXPECT_EQ(0, c.v.GetRefCount()) << c.name;
  }
  EXPECT_EQ(big, Var(big).GetI64(0));
}

TEST(VarTest, ConvertingGetterTable) {
  cSmartPtr<cTable> table(new cTable());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The loop passes 5, 0.25 and "x" as defaults. No row converts to one of these, so seeing one
  // means that the getter fell back.
  struct Case {
    const char* name;
    Var v;
    bool boolean;
    int32_t i32;       // GetI32(5)
    int64_t i64;       // GetI64(5)
    double f64;        // GetF64(0.25)
    const char* text;  // GetString("x")
  };
  // Integers keep their low 32 bits in GetI32, so 2^32+9 gives 9. Reals are cut toward zero, so
  // -7.9 gives -7. Text is read up to the first character that does not fit: "-12.5e1z" is -12 as
  // an integer but -125 as a real, and "abc" is 0, not the default. Text is true whatever it says,
  // even "false" or nothing, while an empty text makes GetString fall back.
  const Case cases[] = {
      {"null", Var(), false, 5, 5, 0.25, "x"},
      {"true", Var(true), true, 1, 1, 1.0, "x"},
      {"false", Var(false), false, 0, 0, 0.0, "x"},
      {"i32 -3", Var(-3), true, -3, -3, -3.0, "-3"},
      {"i32 0", Var(0), false, 0, 0, 0.0, "0"},
      {"i64 -1", Var(-1LL), true, -1, -1, -1.0, "-1"},
      {"i64 2^32+9", Var((1LL << 32) + 9), true, 9, (1LL << 32) + 9, 4294967305.0, "4294967305"},
      {"f32 -2.75", Var(-2.75f), true, -2, -2, -2.75, "-2.750000"},
      {"f64 0.5", Var(0.5), true, 0, 0, 0.5, "0.500000"},
      {"f64 0.0", Var(0.0), false, 0, 0, 0.0, "0.000000"},
      {"f64 -7.9", Var(-7.9), true, -7, -7, -7.9, "-7.900000"},
      {"text 42abc", Var("42abc"), true, 42, 42, 42.0, "42abc"},
      {"text abc", Var("abc"), true, 0, 0, 0.0, "abc"},
      {"text empty", Var(""), true, 0, 0, 0.0, "x"},
      {"text false", Var("false"), true, 0, 0, 0.0, "false"},
      {"text -12.5e1z", Var("-12.5e1z"), true, -12, -12, -125.0, "-12.5e1z"},
      {"text 2^32+1", Var("4294967297"), true, 1, 4294967297LL, 4294967297.0, "4294967297"},
      {"pointer", Var(static_cast<void*>(&g_pointee)), true, 5, 5, 0.25, "x"},
      {"table", Var(table.Get()), true, 5, 5, 0.25, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.boolean, c.v.GetBoolean());
    EXPECT_EQ(c.i32, c.v.GetI32(5));
    EXPECT_EQ(c.i64, c.v.GetI64(5));
    EXPECT_DOUBLE_EQ(c.f64, c.v.GetF64(0.25));
    // There is no separate column for floats; the expected double is narrowed instead.
    EXPECT_FLOAT_EQ(static_cast<float>(c.f64), c.v.GetF32(0.25f));
    EXPECT_EQ(std::string(c.text), c.v.GetString("x"));
  }
  // NaN is not equal to zero, so it counts as true.
  EXPECT_TRUE(Var(nan).GetBoolean());
  EXPECT_TRUE(Var(std::numeric_limits<float>::quiet_NaN()).GetBoolean());
  // A null default is turned into an empty string, both for a null Var and for an empty text.
  EXPECT_EQ("", Var().GetString(NULL));
  EXPECT_EQ("", Var("").GetString(NULL));
  // Reals outside the integer range convert without undefined behaviour.
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), Var(1e300).GetI32(0));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), Var(-1e300).GetI64(0));
  EXPECT_EQ(0, Var(nan).GetI64(3));
}

TEST(VarTest, ObjectAccessAndReferenceCounts) {
  cSmartPtr<iMemory> mem(piCreateMemory(4));
  iRefObject* obj = mem.Get();
  cSmartPtr<cTable> table(new cTable());
  // The table seen through its base type, used as a default that cannot be confused with mem.
  iRefObject* dflt = table.Get();
  {
    // The smart pointer holds one reference; construction, copying and assignment each add one,
    // which gives 2, 3 and 4.
    Var a(obj);
    EXPECT_EQ(2, mem->GetRefCount());
    Var b(a);
    EXPECT_EQ(3, mem->GetRefCount());
    Var c;
    c = b;
    EXPECT_EQ(4, mem->GetRefCount());
    // A second name for c, so that both sides of the assignment are the same Var.
    const Var& self = c;
    c = self;  // self-assignment changes nothing
    EXPECT_EQ(4, mem->GetRefCount());
    EXPECT_EQ(obj, c.GetObject(NULL));
    // The getters for tables and plain pointers do not hand out a held object that is neither;
    // they return the default.
    EXPECT_EQ(nullptr, c.GetTable(NULL));
    EXPECT_EQ(nullptr, c.GetPointer(NULL));
    // Storing another kind of value gives up the held reference. Leaving the block then releases
    // those of a and b.
    c.SetI32(1);
    EXPECT_EQ(3, mem->GetRefCount());
  }
  EXPECT_EQ(1, mem->GetRefCount());

  Var text("abc");
  EXPECT_EQ(dflt, text.GetObject(dflt));
  Var t(table.Get());
  EXPECT_EQ(2, table->GetRefCount());
  EXPECT_EQ(dflt, t.GetObject(NULL));
  EXPECT_EQ(table.Get(), t.GetTable(NULL));
  t.SetTable(table.Get());  // re-setting the held table keeps it alive
  EXPECT_EQ(2, table->GetRefCount());
  t.SetString("s");
  EXPECT_EQ(1, table->GetRefCount());
  // Setting a null text makes the Var null, not an empty text.
  t.SetString(NULL);
  EXPECT_TRUE(t.IsNull());

  Var copy(text);
  // A copy has its own text, so changing the original leaves it alone.
  text.SetString("changed");
  EXPECT_EQ("abc", copy.GetString(""));
  // Setting a Var from its own text must leave that text unchanged.
  text.SetString(text.GetString("").c_str());
  EXPECT_EQ("changed", text.GetString(""));
  Var p(static_cast<void*>(&g_pointee));
  EXPECT_EQ(&g_pointee, p.GetPointer(NULL));
}

TEST(VarTest, DecodeVarExamples) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The tags are written as numbers, 3 for integers, 5 for reals and 8 for text, so renumbering
  // the Var types would fail here. Only the column that belongs to the tag is compared.
  struct Case {
    std::string in;
    int32_t type;
    int64_t i64;  // for integers
    double f64;   // for reals
  };
  // An integer is an optional sign and digits, and one out of range is held at the nearest 64-bit
  // limit. A real needs a point with a digit after it, though none before it, and its exponent
  // must carry a sign: "1.5e+10" is a real, but "1.5e10" and "1e+5" are text. Anything else,
  // including a space at either end, stays text unchanged.
  const std::vector<Case> cases = {
      {"123", 3, 123, 0},
      {"0", 3, 0, 0},
      {"-7", 3, -7, 0},
      {"+3", 3, 3, 0},
      {"007", 3, 7, 0},
      {"99999999999999999999", 3, kMax, 0},
      {"9223372036854775807", 3, kMax, 0},
      {"9223372036854775808", 3, kMax, 0},
      {"-9223372036854775808", 3, kMin, 0},
      {"-99999999999999999999", 3, kMin, 0},
      {"1.5", 5, 0, 1.5},
      {".5", 5, 0, 0.5},
      {"-.5", 5, 0, -0.5},
      {"1.5e+10", 5, 0, 1.5e10},
      {"1.5E-3", 5, 0, 1.5e-3},
      {"1.", 8, 0, 0},
      {"1.5e10", 8, 0, 0},
      {"1e+5", 8, 0, 0},
      {"+", 8, 0, 0},
      {".", 8, 0, 0},
      {"12a", 8, 0, 0},
      {" 1", 8, 0, 0},
      {"1 ", 8, 0, 0},
      {"0x10", 8, 0, 0},
      {"1.2.3", 8, 0, 0},
      {"1.5e+", 8, 0, 0},
      {"1.5e", 8, 0, 0},
      {"--1", 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Var v = piDecodeVar(c.in.data(), c.in.size());
    ASSERT_EQ(c.type, v.GetType());
    if (c.type == 3) {
      EXPECT_EQ(c.i64, v.GetI64(0));
    } else if (c.type == 5) {
      EXPECT_DOUBLE_EQ(c.f64, v.GetF64(0));
    } else {
      EXPECT_EQ(c.in, v.GetString(""));
    }
  }

  // A length of zero gives null, not an empty text, whatever the data holds.
  EXPECT_TRUE(piDecodeVar("123", 0).IsNull());
  Var v;
  std::string err = StderrOf([&] { v = piDecodeVar(NULL, 3); });
  EXPECT_TRUE(v.IsNull());
  EXPECT_TRUE(HasAssertLine(err, "pData1 != NULL")) << err;

  // Only the given bytes count, and a text ends at its first NUL.
  EXPECT_EQ(12, piDecodeVar("123", 2).GetI64(0));
  const char withNul[] = {'a', 'b', '\0', 'c'};
  const Var t = piDecodeVar(withNul, sizeof(withNul));
  EXPECT_EQ(Var::VAR_STRING, t.GetType());
  EXPECT_EQ("ab", t.GetString(""));
  // The NUL lies within the given length and is not a digit, so the value is text and not the
  // integer 7.
  EXPECT_EQ(Var::VAR_STRING, piDecodeVar("7\0", 2).GetType());
}

// Covers names, lookups with defaults, key order and the references a table holds. Setting a key
// that exists is ignored, so k stays 1 after the attempt to store 2.
TEST(TableTest, EntriesKeepTheFirstValueAndDefaults) {
  cSmartPtr<cTable> t(new cTable());
  EXPECT_EQ("", t->GetName());
  t->SetName("cfg");
  EXPECT_EQ("cfg", t->GetName());
  t->SetName(NULL);
  EXPECT_EQ("", t->GetName());

  t->Set("k", Var(1));
  t->Set("k", Var(2));
  EXPECT_EQ(1, t->GetI64("k", 0));
  t->Set("s", Var("text"));
  t->Set("r", Var(2.5));
  cSmartPtr<cTable> sub(new cTable());
  t->Set("sub", Var(sub.Get()));
  // One reference is held by the smart pointer and one by the stored entry; the temporary Var has
  // already released its own.
  EXPECT_EQ(2, sub->GetRefCount());

  EXPECT_EQ(Var::VAR_I32, t->GetType("k"));
  EXPECT_EQ(0, t->GetType("absent"));
  EXPECT_EQ(9, t->GetI64("absent", 9));
  EXPECT_DOUBLE_EQ(2.5, t->GetF64("r", 0));
  EXPECT_DOUBLE_EQ(-1, t->GetF64("absent", -1));
  EXPECT_EQ("text", t->GetString("s", "d"));
  EXPECT_EQ("d", t->GetString("absent", "d"));
  EXPECT_EQ(sub.Get(), t->GetTable("sub", NULL));
  // An entry of another type gives the default, just as an absent key does.
  EXPECT_EQ(nullptr, t->GetTable("s", NULL));

  // Keys are ordered byte-wise.
  t->Set("\xC3\xA9", Var(1));
  t->Set("Z", Var(1));
  std::vector<std::string> keys;
  for (const auto& e : t->GetEntries()) keys.push_back(e.first);
  // Bytes compare as unsigned, so "Z" comes before the lower-case keys and the key starting with
  // 0xC3 comes last.
  EXPECT_EQ((std::vector<std::string>{"Z", "k", "r", "s", "sub", "\xC3\xA9"}), keys);

  // With a null key the getters return their defaults and Set stores nothing, which is why the
  // table still has six entries afterwards.
  std::string err = StderrOf([&] {
    EXPECT_EQ(0, t->GetType(NULL));
    EXPECT_EQ(4, t->GetI64(NULL, 4));
    EXPECT_EQ("d", t->GetString(NULL, "d"));
    t->Set(NULL, Var(1));
  });
  EXPECT_TRUE(HasAssertLine(err, "pszKey != NULL")) << err;
  EXPECT_EQ(6u, t->GetEntries().size());

  t = NULL;  // destroying the table releases its sub-table
  // Back to the smart pointer's single reference, which also shows that the earlier GetTable call
  // added none.
  EXPECT_EQ(1, sub->GetRefCount());
}
