#pragma once
// A fixture whose tests each get a fresh directory under /tmp, removed with
// everything in it when the test ends, for suites that write real files.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace auralith::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The path of `name` inside the directory.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace auralith::testing
