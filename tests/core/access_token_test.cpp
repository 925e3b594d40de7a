// The access token file: created once with a fresh secret, owner-only, read
// back by both sides; and the comparison that does not stop early.

#include "core/access_token.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace auralith {
namespace {

using ::testing::HasSubstr;

// Gives each test a new directory and removes it with its contents afterwards, so token files from
// one test cannot be found by another.
class AccessToken : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "auralith-token-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so dir_ is set from tmpl only after the
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& p, const std::string& text, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. The explicit chmod is needed because a newly created file's mode is subject to
    // the umask.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }

  std::filesystem::path dir_;
};

TEST_F(AccessToken, MissingFileIsCreatedOwnerOnlyWithA256BitSecretAndReadBack) {
  const std::string p = path("token");
  mode_t old = ::umask(0);  // the file must be 0600 whatever the umask allows
  // The umask belongs to the whole process, so it is restored right after this call, before an
  // assertion can leave the test early.
  Result<std::string> made = load_or_create_token_file(p);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error().report();
  // 64 hex digits of 4 bits each make the 256 bits.
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Both sides then read the same token; a second service start keeps it.
  EXPECT_EQ(*read_token_file(p), *made);
  EXPECT_EQ(*load_or_create_token_file(p), *made);

  std::set<std::string> tokens;
  for (int i = 0; i < 8; ++i) {
    // Each round needs a new name, since an existing file would hand back its old token. A
    // repeated token would leave the set smaller than 8.
    const std::string q = path("t" + std::to_string(i));
    tokens.insert(*load_or_create_token_file(q));
  }
  EXPECT_EQ(tokens.size(), 8u);
}

TEST_F(AccessToken, FilesThatCannotHoldASecretAreRefused) {
  // Each case breaks one rule. The two with open modes hold a valid 32-character token, so the
  // mode alone must refuse them; the one with a space is long enough to pass the length check.
  struct Case {
    std::string text;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", 0644,
       "may be read or written by other users (mode 0644)"},
      {"0123456789abcdef0123456789abcdef\n", 0620, "run chmod 600"},
      {"short\n", 0600, "shorter than 22 characters"},
      {"", 0600, "shorter than 22 characters"},
      {"0123456789abcdef 0123456789abcdef\n", 0600, "other than visible ASCII"},
  };
  for (const Case& c : cases) {
    const std::string p = path("bad");
    std::filesystem::remove(p);
    write(p, c.text, c.mode);
    Result<std::string> r = load_or_create_token_file(p);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
  EXPECT_FALSE(load_or_create_token_file(dir_.string()).ok());  // a directory
  // Missing parent directories are not made, so creation itself fails.
  Result<std::string> nowhere = load_or_create_token_file(path("no/such/dir/token"));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_THAT(nowhere.error().message(), HasSubstr("failed to create token file"));
  // Reading alone does not create the file; an absent one is an error.
  EXPECT_FALSE(read_token_file(path("absent")).ok());
}

TEST_F(AccessToken, ATokenWrittenByHandIsTrimmed) {
  const std::string p = path("hand");
  // The leading spaces and the carriage return must go, leaving 32 characters. Both functions have
  // to trim alike, or the two sides would hold different tokens.
  write(p, "  abcdefghijklmnopqrstuvwxyz012345\r\nsecond line ignored\n", 0600);
  EXPECT_EQ(*read_token_file(p), "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(*load_or_create_token_file(p), "abcdefghijklmnopqrstuvwxyz012345");
}

TEST(TokensEqual, OnlyTheExactTokenMatches) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(tokens_equal(t, t));
  EXPECT_FALSE(tokens_equal("", t));
  // A prefix and an extended token fail on length. The last two cases have equal length and differ
  // in the first character, then in the last by letter case alone.
  EXPECT_FALSE(tokens_equal(t.substr(0, 31), t));
  EXPECT_FALSE(tokens_equal(t + "0", t));
  EXPECT_FALSE(tokens_equal("1123456789abcdef0123456789abcdef", t));
  EXPECT_FALSE(tokens_equal("0123456789abcdef0123456789abcdeF", t));
}

}  // namespace
}  // namespace auralith
