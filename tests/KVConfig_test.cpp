/*
 * Checks the static KVConfig store against database files in temporary directories. There is one
 * store per process: Init opens it, later calls work on it and DeInit closes it, so the cases end
 * with it closed and the first one counts on no store being open. Writes bind their key, whereas
 * lookups place the quoted key in the statement text, which is why the length limits below apply
 * to lookups and not to SetValue.
 */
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
  // With no store open the default is not used; it stands in for a key missing from an open store.
  EXPECT_EQ(KVConfig::GetValue("k", "dflt"), "");
  EXPECT_TRUE(KVConfig::DeInit());
  EXPECT_FALSE(KVConfig::Init(nullptr));
  EXPECT_FALSE(KVConfig::Init(""));
  EXPECT_FALSE(KVConfig::Init("/nonexistent-dir/x/kv.db"));
  // A failed Init leaves the store closed.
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

  // The first round reads through the connection that wrote, the second through a reopened one;
  // the last reopening serves the checks after the loop.
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : rows) {
      std::string v = "unset";
      ASSERT_TRUE(KVConfig::GetValue(r.key, v)) << r.key;
      EXPECT_EQ(v, std::string(r.key) == "UploadMode" ? "1" : r.value);
      EXPECT_TRUE(KVConfig::HasKey(r.key));
    }
    // A stored empty value counts as found, so the default does not replace it.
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
  // True says that the delete ran, not that a key was there.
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
  // 2600 quotes double to 5200 characters, past the 5118 a statement may have, though 2600 would
  // fit.
  ASSERT_TRUE(KVConfig::SetValue(quoted.c_str(), "q"));
  EXPECT_FALSE(KVConfig::HasKey(quoted.c_str()));
  const std::string fits(4000, 'f');
  ASSERT_TRUE(KVConfig::SetValue(fits.c_str(), "ok"));
  EXPECT_EQ(KVConfig::GetValue(fits.c_str(), "dflt"), "ok");
  KVConfig::DeInit();
}

// A lookup whose statement reaches 5119 characters fails; one character
// less still finds the key. The two lookups build statements of different
// lengths around the key.
TEST(KVConfig, LookupStatementOf5118CharactersIsTheLongest) {
  testsupport::TempDir dir;
  ASSERT_TRUE(KVConfig::Init((dir / "kv.db").c_str()));
  // The text around the key is 43 + 15 = 58 characters for GetValue and 49 + 15 = 64 for HasKey,
  // so keys of 5060 and 5054 characters are the longest found.
  const std::string table = "tb_kv_config_v1";
  const size_t selectRest =
      std::string("SELECT c_value FROM  WHERE c_key='' LIMIT 1").size() + table.size();
  const size_t countRest =
      std::string("SELECT COUNT(c_key) AS t_cnt FROM  WHERE c_key=''").size() + table.size();
  for (size_t statement : {size_t(5118), size_t(5119)}) {
    SCOPED_TRACE(statement);
    const bool fits = statement < 5119;
    const std::string forGet(statement - selectRest, 'g');
    ASSERT_TRUE(KVConfig::SetValue(forGet.c_str(), "v"));
    std::string v;
    EXPECT_EQ(KVConfig::GetValue(forGet.c_str(), v), fits);
    EXPECT_EQ(v, fits ? "v" : "");
    const std::string forHas(statement - countRest, 'h');
    ASSERT_TRUE(KVConfig::SetValue(forHas.c_str(), "v"));
    EXPECT_EQ(KVConfig::HasKey(forHas.c_str()), fits);
  }
  KVConfig::DeInit();
}

TEST(KVConfig, SecondInitClosesTheFirstStore) {
  testsupport::TempDir dir;
  ASSERT_TRUE(KVConfig::Init((dir / "a.db").c_str()));
  ASSERT_TRUE(KVConfig::SetValue("where", "a"));
  ASSERT_TRUE(KVConfig::Init((dir / "b.db").c_str()));  // no leaked connection (LeakSanitizer)
  EXPECT_FALSE(KVConfig::HasKey("where"));
  ASSERT_TRUE(KVConfig::SetValue("where", "b"));
  // Back in the first file the value is still a, so the write after the switch went to the second
  // file alone.
  ASSERT_TRUE(KVConfig::Init((dir / "a.db").c_str()));
  EXPECT_EQ(KVConfig::GetValue("where", ""), "a");
  KVConfig::DeInit();
}

}  // namespace
