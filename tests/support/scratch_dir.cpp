/*
 * Each test's directory is made by mkdtemp, and its path stays in dir_ from SetUp until TearDown
 * deletes it.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

namespace auralith::testing {

void ScratchDirTest::SetUp() {
  char tmpl[] = "/tmp/auralith-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void ScratchDirTest::TearDown() {
  // dir_ is still empty if mkdtemp failed, because the assertion leaves SetUp early.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace auralith::testing
