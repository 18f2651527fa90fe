#include "KVConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"

namespace {

TEST(KVConfig, ClosedStoreFailsEverything) {
  std::string v = "keep";
  EXPECT_FALSE(KVConfig::HasKey("k"));
  EXPECT_FALSE(KVConfig::DeleteKey("k"));
  EXPECT_FALSE(KVConfig::SetValue("k", "v"));
  EXPECT_FALSE(KVConfig::GetValue("k", v));
  EXPECT_EQ(v, "keep");
  EXPECT_EQ(KVConfig::GetValue("k", "dflt"), "");
  EXPECT_TRUE(KVConfig::DeInit());
  EXPECT_FALSE(KVConfig::Init(nullptr));
  EXPECT_FALSE(KVConfig::Init(""));
  EXPECT_FALSE(KVConfig::Init("/nonexistent-dir/x/kv.db"));
  EXPECT_FALSE(KVConfig::SetValue("k", "v"));
}

TEST(KVConfig, RoundTripsQuotesReplacesAndPersists) {
  testsupport::TempDir dir;
  const std::string db = dir / "kvconfig.db";
  ASSERT_TRUE(KVConfig::Init(db.c_str()));
  const struct {
    const char* key;
    const char* value;
  } rows[] = {{"UploadMode", "3"},
              {"it's", "O'Reilly ''quoted'' '"},
              {"k'); DROP TABLE tb_kv_config_v1; --", "v\"; DELETE"},
              {"empty", ""}};
  for (const auto& r : rows) ASSERT_TRUE(KVConfig::SetValue(r.key, r.value)) << r.key;
  ASSERT_TRUE(KVConfig::SetValue("UploadMode", "1"));  // replaces

  for (int round = 0; round < 2; ++round) {
    for (const auto& r : rows) {
      std::string v = "unset";
      ASSERT_TRUE(KVConfig::GetValue(r.key, v)) << r.key;
      EXPECT_EQ(v, std::string(r.key) == "UploadMode" ? "1" : r.value);
      EXPECT_TRUE(KVConfig::HasKey(r.key));
    }
    EXPECT_EQ(KVConfig::GetValue("empty", "dflt"), "");
    // Values survive closing and opening the database again.
    ASSERT_TRUE(KVConfig::DeInit());
    ASSERT_TRUE(KVConfig::Init(db.c_str()));
  }

  std::string v = "unset";
  EXPECT_FALSE(KVConfig::HasKey("absent"));
  EXPECT_FALSE(KVConfig::GetValue("absent", v));
  EXPECT_EQ(v, "unset");
  EXPECT_EQ(KVConfig::GetValue("absent", "dflt"), "dflt");
  EXPECT_EQ(KVConfig::GetValue("", "dflt"), "dflt");
  EXPECT_TRUE(KVConfig::DeleteKey("absent"));
  EXPECT_TRUE(KVConfig::DeleteKey("it's"));
  EXPECT_FALSE(KVConfig::HasKey("it's"));
  EXPECT_FALSE(KVConfig::SetValue("", "v"));
  EXPECT_FALSE(KVConfig::SetValue("k", nullptr));
  KVConfig::DeInit();
}

TEST(KVConfig, KeyTooLongForTheStatementBufferFailsLookups) {
  testsupport::TempDir dir;
  ASSERT_TRUE(KVConfig::Init((dir / "kv.db").c_str()));
  const std::string longKey(5100, 'k');
  ASSERT_TRUE(KVConfig::SetValue(longKey.c_str(), "v"));  // bound, so no limit
  std::string v;
  EXPECT_FALSE(KVConfig::GetValue(longKey.c_str(), v));
  EXPECT_FALSE(KVConfig::HasKey(longKey.c_str()));
  // Quotes count twice once quoted: a key that fits raw may not fit quoted.
  const std::string quoted(2600, '\'');
  ASSERT_TRUE(KVConfig::SetValue(quoted.c_str(), "q"));
  EXPECT_FALSE(KVConfig::HasKey(quoted.c_str()));
  const std::string fits(4000, 'f');
  ASSERT_TRUE(KVConfig::SetValue(fits.c_str(), "ok"));
  EXPECT_EQ(KVConfig::GetValue(fits.c_str(), "dflt"), "ok");
  KVConfig::DeInit();
}

TEST(KVConfig, SecondInitClosesTheFirstStore) {
  testsupport::TempDir dir;
  ASSERT_TRUE(KVConfig::Init((dir / "a.db").c_str()));
  ASSERT_TRUE(KVConfig::SetValue("where", "a"));
  ASSERT_TRUE(KVConfig::Init((dir / "b.db").c_str()));  // no leaked connection (LeakSanitizer)
  EXPECT_FALSE(KVConfig::HasKey("where"));
  ASSERT_TRUE(KVConfig::SetValue("where", "b"));
  ASSERT_TRUE(KVConfig::Init((dir / "a.db").c_str()));
  EXPECT_EQ(KVConfig::GetValue("where", ""), "a");
  KVConfig::DeInit();
}

}  // namespace
