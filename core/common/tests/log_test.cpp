#include "kiv/common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::log {
namespace {

struct Seen {
  Level level;
  std::string target;
  std::string message;
};

class LogFacade : public testing::Test {
 protected:
  void TearDown() override { reset(); }
};

TEST_F(LogFacade, DropsEverythingUntilASinkIsInstalled) {
  int built = 0;
  auto part = [&] {
    ++built;
    return std::string("x");
  };
  EXPECT_FALSE(enabled(Level::Error));
  KIV_LOG(Level::Error, "kiv_native", part());
  EXPECT_EQ(built, 0) << "the message must not be built when its level is off";
}

TEST_F(LogFacade, DeliversRecordsUpToTheMaximumLevel) {
  std::vector<Seen> seen;
  install([&](const Record& r) { seen.push_back({r.level, std::string(r.target), std::string(r.message)}); },
          Level::Info);
  KIV_LOG(Level::Error, "mcap_writer", "Failed to flush: ", "disk full");
  KIV_LOG(Level::Info, "mcap_writer", "McapWriter worker stopped");
  KIV_LOG(Level::Debug, "kiv_native", "ImageWriter: encoded ", 12, " bytes async");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, Level::Error);
  EXPECT_EQ(seen[0].target, "mcap_writer");
  EXPECT_EQ(seen[0].message, "Failed to flush: disk full");
  EXPECT_EQ(seen[1].message, "McapWriter worker stopped");
  reset();
  KIV_LOG(Level::Error, "mcap_writer", "dropped");
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace kiv::log
