/*
 * Tests intrusive reference counting and the smart pointer built on it. The probe classes bump a
 * shared counter in their destructors, so the tests can tell when an object dies and that it dies
 * once. Each test sets that counter to zero first, as it is global to the file. New objects begin
 * with a count of 0, and the first smart pointer brings it to 1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/cSmartPtr.h"

using publiclib::cIRefObjectImpl;
using publiclib::cSmartPtr;
using publiclib::iRefObject;

namespace {

// Atomic because in the concurrent test the destructor may run on any of the worker threads.
std::atomic<int> g_destroyed{0};

class Probe : public cIRefObjectImpl<iRefObject> {
 public:
  ~Probe() override { g_destroyed.fetch_add(1); }
};

// Inheritance is virtual so that a class with several interfaces has a single iRefObject base, and
// with it one count.
class iExtra : public virtual iRefObject {
 public:
  virtual int Value() = 0;
};

// Two interfaces sharing one count, as the media cache file does.
class TwoFaced : public cIRefObjectImpl<iRefObject, iExtra> {
 public:
  ~TwoFaced() override { g_destroyed.fetch_add(1); }
  int Value() override { return 7; }
};

}  // namespace

TEST(RefObjectTest, HoldersShareOneCountAndTheLastDestroys) {
  g_destroyed = 0;
  Probe* p = new Probe();
  EXPECT_EQ(0, p->GetRefCount());
  EXPECT_STREQ("", p->GetClassName());
  {
    cSmartPtr<Probe> a(p);
    EXPECT_EQ(1, p->GetRefCount());
    {
      cSmartPtr<Probe> b(a);
      cSmartPtr<Probe> c;
      c = b;
      cSmartPtr<Probe>& alias = c;
      c = alias;  // self-assignment keeps the reference
      c = p;      // same object: no change
      // The three holders are a, b and c; neither assignment to c may add or lose a reference.
      EXPECT_EQ(3, p->GetRefCount());
    }
    EXPECT_EQ(1, p->GetRefCount());
    EXPECT_EQ(0, g_destroyed.load());
  }
  EXPECT_EQ(1, g_destroyed.load());
}

TEST(RefObjectTest, ReduceNeverDestroysAndReassignmentReleasesOld) {
  g_destroyed = 0;
  Probe* p = new Probe();
  p->Retain();
  // Reduce lowers the count to 0 without deleting, which leaves p valid for the smart pointer to
  // adopt below. Release would have destroyed it.
  p->Reduce();
  EXPECT_EQ(0, p->GetRefCount());
  EXPECT_EQ(0, g_destroyed.load());

  cSmartPtr<Probe> holder(p);
  holder = new Probe();  // the first one goes
  EXPECT_EQ(1, g_destroyed.load());
  holder = nullptr;
  EXPECT_TRUE(holder.IsNull());
  EXPECT_EQ(2, g_destroyed.load());
}

TEST(RefObjectTest, SecondInterfaceSharesTheCount) {
  g_destroyed = 0;
  TwoFaced* obj = new TwoFaced();
  cSmartPtr<iRefObject> base(obj);
  {
    cSmartPtr<iExtra> extra(obj);
    EXPECT_EQ(2, obj->GetRefCount());
    EXPECT_EQ(7, extra->Value());
  }
  EXPECT_EQ(1, obj->GetRefCount());
  base = nullptr;
  EXPECT_EQ(1, g_destroyed.load());
}

TEST(RefObjectTest, ConcurrentRetainReleaseDestroysExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    g_destroyed = 0;
    Probe* p = new Probe();
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    {
      cSmartPtr<Probe> shared(p);
      for (int t = 0; t < 8; ++t) {
        // Copied on the main thread while shared is alive, then copied into the lambda, so a
        // worker has its own reference before the main holder can go.
        cSmartPtr<Probe> mine(shared);
        threads.emplace_back([mine, &go]() mutable {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < 2000; ++i) {
            cSmartPtr<Probe> copy(mine);
            copy->Retain();
            copy->Release();
          }
          mine = nullptr;  // the last of these destroys the probe
        });
      }
      // Workers spin until all eight exist, which makes their retains and releases overlap.
      go = true;
    }  // the main holder goes while the workers still run
    for (auto& t : threads) t.join();
    // Read after the joins, when no worker can still be releasing.
    ASSERT_EQ(1, g_destroyed.load()) << "round " << round;
  }
}
