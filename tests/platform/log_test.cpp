#include "platform/log.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrova {
namespace {

TEST(LogSink, TokensNeverReachItAndLinesBelowTheMinimumLevelAreDropped) {
  auto log = testing::CapturedLog::install();
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJpZCI6InAxIn0.c2lnbmF0dXJl";
  logging::registerSecret(token);
  logging::registerSecret("short");  // too short to be a credential: ignored

  logInfo("test", "InvalidToken: %@", {token});
  logInfo("test", "headers %{public}@", {"{Authorization: Bearer abc.def-ghi_jkl=, Source: x}"});
  logInfo("test", "a short word stays: %@", {"short"});
  logInfo("test", "prefix" + token + "suffix");

  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "InvalidToken: <redacted>");
  EXPECT_EQ(lines[1].message, "headers {Authorization: Bearer <redacted>, Source: x}");
  EXPECT_EQ(lines[2].message, "a short word stays: short");
  EXPECT_EQ(lines[3].message, "prefix<redacted>suffix");
  EXPECT_EQ(lines[0].category, "test");

  // Lines below the minimum level are dropped.
  logging::setMinimumLevel(LogLevel::error);
  logDebug("test", "debug");
  logInfo("test", "info");
  logError("test", "error");
  ASSERT_EQ(log->lines().size(), 5u);
  EXPECT_EQ(log->lines()[4].level, LogLevel::error);
  log->uninstall();
}

}  // namespace
}  // namespace kestrova
