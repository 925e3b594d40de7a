// FileReplacement on its own: where the bytes land, what the result looks
// like, and that nothing changes at the target until commit().

#include "core/file_replacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace auralith {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class FileReplacementTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/auralith-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write_file(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Every name below the scratch directory, relative and sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    list(dir_, names);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Links are listed, never entered: some of them lead nowhere.
  void list(const fs::path& d, std::vector<std::string>& names) const {
    for (const auto& e : fs::directory_iterator(d)) {
      names.push_back(e.path().lexically_relative(dir_).string());
      if (fs::is_directory(fs::symlink_status(e.path()))) list(e.path(), names);
    }
  }

  static void replace_with(const std::string& target, const std::string& text) {
    FileReplacement f(target);
    ASSERT_TRUE(f.open().ok()) << target;
    ASSERT_TRUE(f.write(bytes_of(text)).ok());
    ASSERT_TRUE(f.commit().ok());
  }

  fs::path dir_;
};

// The temporary file is created under the umask like any new file; only a
// replaced file's own mode may override that, in both directions.
TEST_F(FileReplacementTest, ModeIsWhatAPlainWriteWouldLeave) {
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file there yet
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {"new-022", -1, 022, 0644},
      {"new-077", -1, 077, 0600},
      {"kept-wider-than-umask", 0664, 077, 0664},
      {"kept-narrower-than-umask", 0600, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    if (c.existing_mode >= 0) {
      write_file(p, "old");
      ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    const mode_t old_mask = ::umask(c.umask);
    replace_with(p, "new");
    ::umask(old_mask);
    EXPECT_EQ(stat_of(p).st_mode & 07777, c.expected);
    EXPECT_EQ(read_file(p), "new");
  }
}

// A chain of relative links, each relative to its own directory: the file at
// the end is replaced by a temporary made in that file's directory (a rename
// cannot cross file systems), and every link is left as it was.
TEST_F(FileReplacementTest, SymlinkChainIsFollowedToTheRealFile) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "real");
  write_file(path("real/target"), "old");
  fs::create_symlink("../real/target", dir_ / "a/hop");
  fs::create_symlink("a/hop", dir_ / "link");

  FileReplacement f(path("link"));
  ASSERT_TRUE(f.open().ok());
  EXPECT_TRUE(fs::equivalent(fs::path(f.temp_path()).parent_path(), dir_ / "real"));
  ASSERT_TRUE(f.write(bytes_of("through two links")).ok());
  EXPECT_EQ(read_file(path("real/target")), "old");
  ASSERT_TRUE(f.commit().ok());

  EXPECT_EQ(read_file(path("real/target")), "through two links");
  EXPECT_EQ(fs::read_symlink(dir_ / "link"), "a/hop");
  EXPECT_EQ(fs::read_symlink(dir_ / "a/hop"), "../real/target");
  EXPECT_EQ(tree(), (std::vector<std::string>{"a", "a/hop", "link", "real", "real/target"}));
}

// A reader on the other end gets the bytes through the FIFO itself: no
// temporary file, and the FIFO is still a FIFO afterwards.
TEST_F(FileReplacementTest, FifoIsWrittenDirectly) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string body(300000, '\0');  // more than a pipe buffer holds
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);

  std::string received;
  std::thread reader([&] { received = read_file(fifo); });
  {
    FileReplacement f(fifo);
    OsStatus opened = f.open();
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) {
      EXPECT_TRUE(f.temp_path().empty());
      EXPECT_TRUE(f.write(bytes_of(body)).ok());
      EXPECT_TRUE(f.commit().ok());
    }
  }  // closes the write end on every path, so the reader always finishes
  reader.join();
  EXPECT_TRUE(received == body);
  EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
  EXPECT_EQ(tree(), std::vector<std::string>{"pipe"});
}

// Abandoned after writing, or failing in the rename itself: the old file
// stays, byte for byte and inode for inode, and no temporary is left.
TEST_F(FileReplacementTest, NoCommitMeansNoChange) {
  const std::string p = path("keep");
  write_file(p, "precious");
  const ino_t inode = stat_of(p).st_ino;
  {
    FileReplacement f(p);
    ASSERT_TRUE(f.open().ok());
    ASSERT_FALSE(f.temp_path().empty());
    ASSERT_TRUE(f.write(bytes_of("half of a new")).ok());
  }
  EXPECT_EQ(read_file(p), "precious");
  EXPECT_EQ(stat_of(p).st_ino, inode);
  EXPECT_EQ(tree(), std::vector<std::string>{"keep"});

  // The target turns into a non-empty directory while the temporary is
  // written: the rename's own error comes back, and the temporary goes.
  const std::string q = path("becomes-dir");
  FileReplacement f(q);
  ASSERT_TRUE(f.open().ok());
  ASSERT_TRUE(f.write(bytes_of("late")).ok());
  fs::create_directories(dir_ / "becomes-dir/inside");
  OsStatus committed = f.commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), EISDIR);
  EXPECT_TRUE(f.temp_path().empty());
  EXPECT_EQ(tree(), (std::vector<std::string>{"becomes-dir", "becomes-dir/inside", "keep"}));
}

TEST_F(FileReplacementTest, UnusablePathsGiveTheirErrno) {
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  struct Case {
    std::string path;
    int err;
  };
  const Case cases[] = {
      {"", ENOENT},
      {path("loop-a"), ELOOP},
      {path("missing-dir/file"), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileReplacement f(c.path);
    OsStatus opened = f.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.err);
    EXPECT_EQ(f.fd(), -1);
  }
  EXPECT_EQ(tree(), (std::vector<std::string>{"loop-a", "loop-b"}));
}

// A writable file in a directory that refuses new entries is written in
// place, as a plain write would; a new file there is refused. Run by an
// unprivileged user, as root may add to any directory.
TEST_F(FileReplacementTest, DirectoryRefusingNewFilesIsWrittenInPlace) {
  fs::create_directories(dir_ / "locked");
  const std::string p = path("locked/file");
  write_file(p, "old");
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const ino_t inode = stat_of(p).st_ino;

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    FileReplacement f(p);
    bool right = f.open().ok() && f.temp_path().empty() && f.write(bytes_of("in place")).ok() &&
                 f.commit().ok();
    FileReplacement fresh(path("locked/new"));
    OsStatus refused = fresh.open();
    right = right && !refused.ok() && refused.error() == EACCES;
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(p), "in place");
  EXPECT_EQ(stat_of(p).st_ino, inode);
  EXPECT_EQ(tree(), (std::vector<std::string>{"locked", "locked/file"}));
}

// The probe answers what open() and a first write would meet, and leaves the
// directory exactly as it was: no temporary file, an existing file untouched.
TEST_F(FileReplacementTest, ProbeAnswersAsTheWriteWouldAndLeavesNoTrace) {
  write_file(path("existing"), "keep me");
  fs::create_directories(dir_ / "subdir");
  fs::create_symlink("subdir", dir_ / "link-to-dir");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
  const ino_t inode = stat_of(path("existing")).st_ino;
  const auto before = tree();

  struct Case {
    std::string path;
    int err;  // 0: the write would go ahead
  };
  const Case cases[] = {
      {path("new.wav"), 0},
      {path("existing"), 0},
      {path("fifo"), 0},  // answered without waiting for a reader
      {path("subdir"), EISDIR},
      {path("link-to-dir"), EISDIR},
      {path("missing-dir/file"), ENOENT},
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OsStatus probed = probe_file_replacement(c.path);
    if (c.err == 0) {
      EXPECT_TRUE(probed.ok()) << (probed.ok() ? 0 : probed.error());
    } else {
      ASSERT_FALSE(probed.ok());
      EXPECT_EQ(probed.error(), c.err);
    }
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(read_file(path("existing")), "keep me");
  EXPECT_EQ(stat_of(path("existing")).st_ino, inode);
}

// Permissions as an unprivileged user meets them (root may write anywhere):
// a read-only file or directory refuses, a writable file in a read-only
// directory is fine because it would be written in place.
TEST_F(FileReplacementTest, ProbeSeesPermissionsAsTheWriteWould) {
  fs::create_directories(dir_ / "locked");
  write_file(path("locked/writable"), "x");
  write_file(path("read-only"), "x");
  ASSERT_EQ(::chmod(path("locked/writable").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(path("read-only").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto err_of = [](const std::string& p) {
      OsStatus s = probe_file_replacement(p);
      return s.ok() ? 0 : s.error();
    };
    bool right = err_of(path("locked/writable")) == 0 && err_of(path("locked/new")) == EACCES &&
                 err_of(path("read-only")) == EACCES && err_of(path("fresh")) == 0;
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree(), (std::vector<std::string>{"locked", "locked/writable", "read-only"}));
}

}  // namespace
}  // namespace auralith

namespace auralith {
namespace {

// A writer's temporary file stays under its lock until it is renamed away, so
// a cleaner running meanwhile never takes it; a dead writer's is taken, and
// names of another pattern, other users' files and freshly created empty
// files are left.
TEST_F(FileReplacementTest, StaleTemporariesGoAndLiveOnesStay) {
  FileReplacement live(path("out.wav"));
  ASSERT_TRUE(live.open().ok());
  ASSERT_TRUE(live.write(bytes_of("audio")).ok());

  struct Planted {
    const char* name;
    std::string bytes;
    bool removed;
  };
  const Planted planted[] = {
      {".out.wav.0123abcd.part", "left over", true},
      {".other.flac.ffffffff.part", "x", true},
      {".out.wav.0123ABCD.part", "upper case digits", false},
      {".out.wav.0123abc.part", "seven digits", false},
      {"out.wav.0123abcd.part", "no leading dot", false},
      {".out.wav.0123abcd.parts", "other ending", false},
      {".out.wav.11111111.part", "", false},  // just created: a writer may be about to lock it
  };
  for (const Planted& p : planted) {
    std::ofstream(path(p.name), std::ios::binary) << p.bytes;
  }
  ASSERT_EQ(
      ::symlink(path(".out.wav.0123abcd.part").c_str(), path(".link.wav.22222222.part").c_str()),
      0);

  std::vector<RemovedTemporary> removed = remove_stale_temporaries(dir_.string());
  std::vector<std::string> names;
  for (const RemovedTemporary& r : removed) names.push_back(fs::path(r.path).filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".other.flac.ffffffff.part", ".out.wav.0123abcd.part"}));
  for (const Planted& p : planted) EXPECT_EQ(fs::exists(path(p.name)), !p.removed) << p.name;
  EXPECT_TRUE(fs::is_symlink(path(".link.wav.22222222.part"))) << "a link is never followed";
  ASSERT_TRUE(fs::exists(live.temp_path())) << "the live writer's file was taken";

  ASSERT_TRUE(live.commit().ok());
  std::ifstream in(path("out.wav"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "audio");
  EXPECT_TRUE(remove_stale_temporaries(path("absent")).empty());
}

}  // namespace
}  // namespace auralith
