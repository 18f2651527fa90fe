#include "proxy/localserver/LogHelper.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

// "PR:%s:%d[%d]%s %s\n" with file, line, line, function and the message,
// which is cut to 2047 characters.
TEST(LogHelper, PrintsOneLineWithFileLineAndFunction) {
  testing::internal::CaptureStdout();
  LogHelper_Out_Log("mp4_handler.cpp", 7, 42, "ls_mp4_handler", "pos %d of %s", 3, "v.mp4");
  LogHelper_Out_Log("f.cpp", 0, 1, "g", "%s", std::string(3000, 'x').c_str());
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "PR:mp4_handler.cpp:42[42]ls_mp4_handler pos 3 of v.mp4\n"
            "PR:f.cpp:1[1]g " +
                std::string(2047, 'x') + "\n");
}
