// `cmake --install --strip` into a fresh prefix: the daemon and its module side
// by side, stripped, and a systemd unit that runs the daemon from that
// directory, which systemd-analyze accepts where it is present; started as
// the unit starts it, the daemon finds its module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/NetNamespace.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

std::string UnitValue(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(Install, PutsAStrippedDaemonBesideItsModuleAndAUnitThatStartsIt) {
  testsupport::TempDir prefix;
  const testsupport::ProcessResult install = testsupport::RunProcess(
      {VIDHUB_CMAKE_COMMAND, "--install", VIDHUB_BINARY_DIR, "--prefix", prefix.path(), "--strip"},
      120000);
  ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;

  const std::string dir = prefix.path() + "/lib/vidhubd";
  for (const std::string file : {"vidhubd", "meshcore.so"}) {
    ASSERT_EQ(access((dir + "/" + file).c_str(), R_OK), 0) << file;
    const testsupport::ProcessResult sections =
        testsupport::RunProcess({"/usr/bin/readelf", "-S", "-W", dir + "/" + file}, 20000);
    ASSERT_EQ(sections.exitStatus, 0) << sections.err;
    EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << file << " is not stripped";
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << file << " is not stripped";
  }

  const std::string unitPath = prefix.path() + "/lib/systemd/system/vidhubd.service";
  const std::string unit = ReadText(unitPath);
  ASSERT_FALSE(unit.empty()) << unitPath;
  EXPECT_EQ(UnitValue(unit, "WorkingDirectory"), dir);
  EXPECT_EQ(UnitValue(unit, "ExecStart").rfind(dir + "/vidhubd ", 0), 0u) << unit;
  EXPECT_EQ(UnitValue(unit, "Restart"), "on-failure");
  EXPECT_EQ(UnitValue(unit, "RestartPreventExitStatus"), "253");
  // One start and 5 restarts within 60 s, as the supervisor allows.
  EXPECT_EQ(UnitValue(unit, "StartLimitIntervalSec"), "60");
  EXPECT_EQ(UnitValue(unit, "StartLimitBurst"), "6");

  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    // It warns on what it cannot parse and still answers 0: no word at all.
    const testsupport::ProcessResult verify =
        testsupport::RunProcess({"/usr/bin/systemd-analyze", "verify", unitPath}, 60000);
    EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");
  }

  // Started from the unit's working directory, as the unit starts it (the
  // daemon binds its fixed ports and would look for its servers).
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "needs root to start the daemon";
  testsupport::TempDir cache;
  const testsupport::ProcessResult run = testsupport::RunProcess(
      {dir + "/vidhubd", "--cache_size=1", "--cache_path=" + cache.path()}, 4000, dir);
  EXPECT_TRUE(run.timedOut) << "status " << run.exitStatus << "\n" << run.err;
  EXPECT_NE(run.err.find("dlopen OK!"), std::string::npos) << run.err;
}
