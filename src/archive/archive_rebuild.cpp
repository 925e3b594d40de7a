#include "archive/archive_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "archive/archiver.h"
#include "archive/catalogue.h"
#include "archive/segment_peaks.h"
#include "archive/segment_reader.h"
#include "archive/segment_series.h"
#include "archive/segment_writer.h"
#include "core/file_replacement.h"
#include "core/text.h"

namespace auralith {

namespace {

constexpr const char* kSetAsidePrefix = "catalogue.replaced-";
constexpr const char* kTemporaryName = ".catalogue.sqlite.rebuild";
// The cause of a stretch of a run that no segment holds.
constexpr const char* kMissingCause = "missing";
// A source for a run known only by its segments.
constexpr const char* kRebuiltSource = "rebuilt";

// A readable segment file and what it says of itself.
struct Found {
  std::string name;
  std::string codec;
  StreamFormat format;
  uint64_t samples = 0;
  uint64_t bytes = 0;
  uint32_t checksum = 0;
  UnixNanos named = 0;  // the time in its name
  std::optional<SegmentFacts> facts;
};

// A run as rebuilt: its row and its segments' rows, by position.
struct RebuiltRun {
  ArchiveRun row;
  std::vector<SegmentRecord> segments;
};

// The time in a segment's name, "20261216T012345.678Z" then an optional
// "-N" and the extension; none for any other name.
std::optional<UnixNanos> time_in_name(const std::string& name) {
  if (name.size() < 20 || name[8] != 'T' || name[15] != '.' || name[19] != 'Z') return std::nullopt;
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  const auto year = digits(0, 4), month = digits(4, 2), day = digits(6, 2), hour = digits(9, 2),
             minute = digits(11, 2), second = digits(13, 2), millis = digits(16, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(20);
  if (!rest.starts_with(".") && !rest.starts_with("-")) return std::nullopt;
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  const time_t t = timegm(&tm);
  return static_cast<UnixNanos>(t) * kNanosPerSecond + UnixNanos{*millis} * 1'000'000;
}

UnixNanos duration_of(uint64_t samples, const StreamFormat& format) {
  const uint64_t frames = samples / std::max<uint16_t>(format.channels, 1);
  return static_cast<UnixNanos>(static_cast<unsigned __int128>(frames) * kNanosPerSecond /
                                std::max<uint32_t>(format.sample_rate, 1));
}

std::string first_cause(const AppError& e) {
  return e.causes().empty() ? e.message() : e.message() + ": " + e.causes().front();
}

// Reads NAME in `dir` as a segment: what it is, or why it is not one.
Result<Found, std::string> examine(const std::string& dir, const std::string& name) {
  const std::optional<std::string> codec = segment_codec_of_name(name);
  const std::optional<UnixNanos> named = time_in_name(name);
  if (!codec || !named) {
    return fail(std::string("not named as a segment (TIME.flac, TIME.wv or TIME.wav)"));
  }
  const std::string path = dir + "/" + name;
  struct stat st {};
  // Opening a FIFO would wait for a writer; only a regular file can be a segment.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(std::string("not a regular file"));
  }
  Result<SegmentHeader> header = read_segment_header(path, *codec);
  if (!header) return fail(first_cause(header.error()));
  const bool float_codec = *codec == "wavpack";
  if (header->is_float != float_codec || header->channels == 0 || header->sample_rate == 0) {
    return fail(std::string("its header describes a stream this program does not archive"));
  }
  Found f;
  f.name = name;
  f.codec = *codec;
  f.named = *named;
  f.samples = header->samples;
  f.format = StreamFormat{header->sample_rate, header->channels,
                          float_codec ? SampleFormat::F32 : SampleFormat::I16};
  // The summary's facts count only when they describe this file.
  if (std::optional<SegmentFacts> facts = read_segment_facts(dir, name);
      facts && facts->samples == f.samples && facts->format.sample_rate == f.format.sample_rate &&
      facts->format.channels == f.format.channels &&
      (facts->format.sample_format == SampleFormat::F32) == float_codec &&
      facts->end >= facts->start) {
    f.format.sample_format = facts->format.sample_format;
    f.facts = std::move(facts);
  }
  Result<uint64_t> decoded = count_segment_samples(path, f.codec, f.format);
  if (!decoded) {
    const AppError& e = decoded.error();
    return fail("it does not decode to its end (" +
                (e.causes().empty() ? e.message() : e.causes().front()) + ")");
  }
  if (*decoded != f.samples) {
    return fail(fmt::format("it decodes to {} samples, its header says {}", *decoded, f.samples));
  }
  Result<WrittenSegment> sum = checksum_file(path);
  if (!sum) return fail(first_cause(sum.error()));
  f.bytes = sum->bytes;
  f.checksum = sum->checksum;
  return f;
}

SegmentRecord record_of(const Found& f, uint64_t first_position, UnixNanos start, UnixNanos end) {
  SegmentRecord r;
  r.first_position = first_position;
  r.samples = f.samples;
  r.start = start;
  r.end = end;
  r.file = f.name;
  r.codec = f.codec;
  r.bytes = f.bytes;
  r.checksum = f.checksum;
  return r;
}

// The runs the summaries name, each segment at the positions and times its
// facts give; one that shares positions with the one before it is left out.
std::vector<RebuiltRun> runs_from_facts(std::vector<const Found*> found,
                                        std::vector<std::string>& left_out) {
  std::sort(found.begin(), found.end(), [](const Found* a, const Found* b) {
    return std::pair(a->facts->run, a->facts->first_position) <
           std::pair(b->facts->run, b->facts->first_position);
  });
  std::vector<RebuiltRun> runs;
  for (const Found* f : found) {
    const SegmentFacts& x = *f->facts;
    if (runs.empty() || runs.back().row.id != x.run) {
      RebuiltRun run;
      run.row = ArchiveRun{x.run, x.run_started, x.format, x.source, std::nullopt, std::nullopt};
      runs.push_back(std::move(run));
    }
    RebuiltRun& run = runs.back();
    if (!run.segments.empty() && run.segments.back().end_position() > x.first_position) {
      left_out.push_back(fmt::format("left out: {}: it shares positions of run {} with {}",
                                     lossy_utf8(f->name), x.run,
                                     lossy_utf8(run.segments.back().file)));
      continue;
    }
    if (x.format != run.row.format) {
      left_out.push_back(fmt::format("left out: {}: its stream differs from run {}'s",
                                     lossy_utf8(f->name), x.run));
      continue;
    }
    run.segments.push_back(record_of(*f, x.first_position, x.start, x.end));
  }
  return runs;
}

// Segments known by their names and headers alone: a run for each stretch of
// consecutive ones (the same stream, each starting where the one before
// ends, within the millisecond of a name and a little clock drift).
std::vector<RebuiltRun> runs_from_names(std::vector<const Found*> found) {
  std::sort(found.begin(), found.end(),
            [](const Found* a, const Found* b) { return a->named < b->named; });
  std::vector<RebuiltRun> runs;
  UnixNanos expected_next = 0;
  for (const Found* f : found) {
    const UnixNanos length = duration_of(f->samples, f->format);
    bool continues = false;
    if (!runs.empty()) {
      const RebuiltRun& run = runs.back();
      const UnixNanos slack = 1'000'000 + duration_of(run.segments.back().samples, f->format) / 200;
      continues = run.row.format == f->format && f->named >= expected_next - slack &&
                  f->named <= expected_next + slack;
    }
    if (!continues) {
      RebuiltRun run;
      run.row = ArchiveRun{0, f->named, f->format, kRebuiltSource, std::nullopt, std::nullopt};
      runs.push_back(std::move(run));
    }
    RebuiltRun& run = runs.back();
    uint64_t position = 0;
    if (!run.segments.empty()) {
      // The one before ends where this one starts: no overlap in time.
      run.segments.back().end = std::max(run.segments.back().start, f->named);
      position = run.segments.back().end_position();
    }
    run.segments.push_back(record_of(*f, position, f->named, f->named + length));
    expected_next = f->named + length;
  }
  return runs;
}

// The stretches inside a run that no segment holds.
std::vector<ArchiveGap> holes_of(const RebuiltRun& run) {
  std::vector<ArchiveGap> holes;
  for (size_t i = 1; i < run.segments.size(); ++i) {
    const SegmentRecord& a = run.segments[i - 1];
    const SegmentRecord& b = run.segments[i];
    if (b.first_position > a.end_position()) {
      holes.push_back({run.row.id, a.end_position(), b.first_position - a.end_position(), a.end,
                       std::max(a.end, b.start), kMissingCause});
    }
  }
  return holes;
}

Status sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return fail(AppError::from_errno(err).context(
        fmt::format("failed to sync the new archive catalogue {}", lossy_utf8(path))));
  }
  ::close(fd);
  return {};
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Renames the catalogue's files aside, keeping them together under a name
// that says when, then puts the new catalogue at `temporary` in their place.
Result<std::optional<std::string>> replace_catalogue(const std::string& dir,
                                                     const std::string& temporary) {
  const std::string main = dir + "/" + kCatalogueName;
  const char* companions[] = {"-wal", "-shm", "-journal"};
  bool any = exists(main);
  for (const char* c : companions) any = any || exists(main + c);
  std::optional<std::string> aside;
  if (any) {
    const std::string stem = std::string(kSetAsidePrefix) + segment_stem(realtime_now());
    aside = stem + ".sqlite";
    for (int k = 2; exists(dir + "/" + *aside); ++k) aside = fmt::format("{}-{}.sqlite", stem, k);
    const std::string to = dir + "/" + *aside;
    auto failed = [&](const std::string& from) {
      return fail(AppError::from_errno(errno).context(
          fmt::format("failed to rename {} aside to {}", lossy_utf8(from), lossy_utf8(to))));
    };
    // The old file keeps its name until the new one takes it, so a crash on
    // the way leaves a catalogue in place; its log goes first, since SQLite
    // would apply a log it finds beside the new file to it.
    // A file system without hard links has the old name go first.
    if (exists(main) && ::link(main.c_str(), to.c_str()) != 0 &&
        ::rename(main.c_str(), to.c_str()) != 0) {
      return failed(main);
    }
    for (const char* c : companions) {
      if (exists(main + c) && ::rename((main + c).c_str(), (to + c).c_str()) != 0)
        return failed(main + c);
    }
  }
  if (::rename(temporary.c_str(), main.c_str()) != 0) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to put the new archive catalogue in place as {}", lossy_utf8(main))));
  }
  if (OsStatus synced = sync_parent_directory(main); !synced.ok()) {
    return fail(
        AppError::from_errno(synced.error())
            .context(fmt::format("failed to sync the archive directory {}", lossy_utf8(dir))));
  }
  return aside;
}

Status write_catalogue(const std::string& path, const std::vector<RebuiltRun>& runs,
                       const std::vector<ArchiveGap>& gaps) {
  Result<Catalogue> catalogue = Catalogue::create_file(path);
  if (!catalogue) return fail(std::move(catalogue).error());
  for (const RebuiltRun& run : runs) {
    if (Status s = catalogue->insert_run(run.row); !s) return s;
  }
  for (const RebuiltRun& run : runs) {
    for (SegmentRecord seg : run.segments) {
      if (Status s = catalogue->add_segment(seg, {}, {}); !s) return s;
    }
  }
  for (const ArchiveGap& gap : gaps) {
    if (Status s = catalogue->add_gap(gap); !s) return s;
  }
  // The journal a service's catalogue has; closing leaves no log behind.
  return catalogue->db().exec("PRAGMA journal_mode=WAL");
}

// The segment name behind a hidden one a stop left: ".NAME.retired", or
// ".NAME.<8 hex digits>.part"; none for any other name.
std::optional<std::string> hidden_segment(const std::string& hidden) {
  if (!hidden.starts_with('.')) return std::nullopt;
  std::string name;
  if (hidden.ends_with(".retired")) {
    name = hidden.substr(1, hidden.size() - 1 - 8);
  } else if (hidden.ends_with(".part") && hidden.size() > 1 + 14) {
    const std::string tail = hidden.substr(hidden.size() - 14);  // ".xxxxxxxx.part"
    if (tail[0] != '.' ||
        !std::all_of(tail.begin() + 1, tail.begin() + 9, [](char c) { return std::isxdigit(c); }))
      return std::nullopt;
    name = hidden.substr(1, hidden.size() - 1 - 14);
  } else {
    return std::nullopt;
  }
  if (!segment_codec_of_name(name) || !time_in_name(name)) return std::nullopt;
  return name;
}

// Puts back under its name each hidden segment file that reads whole and
// whose name is free; one that does not stays as it was.
std::vector<std::string> restore_hidden_segments(const std::string& dir) {
  std::vector<std::string> restored;
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string hidden = entry.path().filename().string();
    if (std::optional<std::string> name = hidden_segment(hidden)) {
      candidates.emplace_back(hidden, *name);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [hidden, name] : candidates) {
    const std::string from = dir + "/" + hidden;
    const std::string to = dir + "/" + name;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) continue;
    if (!examine(dir, name)) {
      (void)::rename(to.c_str(), from.c_str());
      continue;
    }
    (void)sync_parent_directory(to);
    restored.push_back(fmt::format("{} (from {})", name, hidden));
  }
  return restored;
}

// Moves the files named like segments that no row names into the left-out
// folder, where a service does not look; gives their names.
Result<std::vector<std::string>> move_left_out(const std::string& dir,
                                               const std::vector<std::string>& names,
                                               const std::vector<RebuiltRun>& runs) {
  std::set<std::string> catalogued;
  for (const RebuiltRun& run : runs) {
    for (const SegmentRecord& s : run.segments) catalogued.insert(s.file);
  }
  std::vector<std::string> moved;
  const std::string folder = dir + "/" + kLeftOutFolder;
  for (const std::string& name : names) {
    if (catalogued.count(name) != 0 || !segment_codec_of_name(name)) continue;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(AppError::from_errno(errno).context(
          fmt::format("failed to make the folder {}", lossy_utf8(folder))));
    }
    std::string target = folder + "/" + name;
    for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) {
      target = fmt::format("{}/{}-{}", folder, name, n);
    }
    if (::rename((dir + "/" + name).c_str(), target.c_str()) != 0) {
      return fail(AppError::from_errno(errno).context(
          fmt::format("failed to move {} into {}", lossy_utf8(name), lossy_utf8(folder))));
    }
    (void)sync_parent_directory(target);
    moved.push_back(name);
  }
  if (!moved.empty()) (void)sync_parent_directory(dir + "/" + moved.front());
  return moved;
}

}  // namespace

bool is_catalogue_file(const std::string& name) {
  const std::string main = kCatalogueName;
  return name == main || name == main + "-wal" || name == main + "-shm" ||
         name == main + "-journal" || name.starts_with(kSetAsidePrefix);
}

Result<RebuildReport> rebuild_archive_catalogue(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(AppError(fmt::format("no archive directory {}", lossy_utf8(dir))));
  }
  Result<ArchiveLock> lock = ArchiveLock::take(dir);
  if (!lock) return fail(std::move(lock).error());

  RebuildReport report;
  report.restored = restore_hidden_segments(dir);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || is_catalogue_file(name)) continue;
    names.push_back(name);
  }
  if (ec) {
    return fail(
        AppError::from_errno(ec.value())
            .context(fmt::format("failed to read the archive directory {}", lossy_utf8(dir))));
  }
  std::sort(names.begin(), names.end());
  std::vector<Found> found;
  for (const std::string& name : names) {
    Result<Found, std::string> f = examine(dir, name);
    if (f) {
      found.push_back(std::move(*f));
    } else {
      report.left_out.push_back(fmt::format("left out: {}: {}", lossy_utf8(name), f.error()));
    }
  }

  std::vector<const Found*> with_facts;
  std::vector<const Found*> without;
  for (const Found& f : found) (f.facts ? with_facts : without).push_back(&f);
  std::vector<RebuiltRun> runs = runs_from_facts(with_facts, report.left_out);
  std::vector<RebuiltRun> derived = runs_from_names(without);
  if (!derived.empty()) {
    // Numbers the summaries gave cannot be kept beside runs that had none:
    // every run is numbered afresh, in the order of time.
    runs.insert(runs.end(), std::make_move_iterator(derived.begin()),
                std::make_move_iterator(derived.end()));
    std::sort(runs.begin(), runs.end(), [](const RebuiltRun& a, const RebuiltRun& b) {
      return a.segments.front().start < b.segments.front().start;
    });
    for (size_t i = 0; i < runs.size(); ++i) runs[i].row.id = static_cast<int64_t>(i + 1);
  }
  std::vector<ArchiveGap> gaps;
  for (size_t i = 0; i < runs.size(); ++i) {
    RebuiltRun& run = runs[i];
    for (SegmentRecord& s : run.segments) s.run = run.row.id;
    run.row.ended = run.segments.back().end;
    std::vector<ArchiveGap> holes = holes_of(run);
    gaps.insert(gaps.end(), holes.begin(), holes.end());
    // What no run recorded, from the run before's last sample to this run.
    if (i > 0) {
      const UnixNanos from = *runs[i - 1].row.ended;
      const UnixNanos to = run.row.started;
      if (to > from) gaps.push_back({run.row.id, std::nullopt, 0, from, to, "downtime"});
    }
    report.segments += run.segments.size();
  }
  report.runs = runs.size();
  report.gaps = gaps.size();
  report.derived = without.size();

  const std::string temporary = dir + "/" + kTemporaryName;
  // One left by a rebuild that did not finish: the lock says none is at work.
  (void)::unlink(temporary.c_str());
  Status written = write_catalogue(temporary, runs, gaps);
  if (written) written = sync_file(temporary);
  if (!written) {
    (void)::unlink(temporary.c_str());
    (void)::unlink((temporary + "-wal").c_str());
    (void)::unlink((temporary + "-shm").c_str());
    return fail(std::move(written).error().context(
        fmt::format("failed to write a new catalogue for {}", lossy_utf8(dir))));
  }
  Result<std::optional<std::string>> aside = replace_catalogue(dir, temporary);
  if (!aside) {
    (void)::unlink(temporary.c_str());
    return fail(std::move(aside).error());
  }
  report.set_aside = std::move(*aside);
  // Only once the new catalogue is in place: a rebuild that failed before
  // has moved nothing.
  Result<std::vector<std::string>> moved = move_left_out(dir, names, runs);
  if (!moved) return fail(std::move(moved).error());
  report.moved = std::move(*moved);
  return report;
}

}  // namespace auralith
