#include "platform/log.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrova {
namespace {

// The security test checks every line of a whole run for the token; these are the edges.
TEST(LogSink, TokensNeverReachItAndLinesBelowTheMinimumLevelAreDropped) {
  auto log = testing::CapturedLog::install();
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJpZCI6InAxIn0.c2lnbmF0dXJl";
  logging::registerSecret(token);
  logging::registerSecret("short");  // too short to be a credential: ignored

  logInfo("test", "headers %{public}@", {"{Authorization: Bearer abc.def-ghi_jkl=, Source: x}"});
  logInfo("test", "prefix" + token + "suffix, short");
  logging::setMinimumLevel(LogLevel::error);
  logInfo("test", "info");
  logError("test", "error");
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "headers {Authorization: Bearer <redacted>, Source: x}");
  EXPECT_EQ(lines[1].message, "prefix<redacted>suffix, short");
  EXPECT_EQ(lines[2].level, LogLevel::error);
  log->uninstall();
}

}  // namespace
}  // namespace kestrova
