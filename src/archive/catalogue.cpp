/*
 * Keeps the archive's record of runs, segments, gaps and marks in one SQLite file. A catalogue is
 * opened for writing with open(), which migrates the schema, for reading with open_read_only(),
 * which changes nothing and refuses what it cannot read, or made new with create_file(). Queries
 * prepare a statement, bind values and turn rows into records through shared readers that rely on
 * a fixed column order. Changes that belong together, such as a segment with its marks and gaps,
 * run in one transaction and roll back whole on an error. Sample positions are counted within a
 * run, so queries by position take the run as well.
 */
#include "archive/catalogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/text.h"

namespace auralith {

namespace {

// Each step takes the schema from its index to the next version; the
// catalogue's user_version counts the steps taken.
constexpr std::array<const char*, kCatalogueSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE runs (
  id            INTEGER PRIMARY KEY,
  started_ns    INTEGER NOT NULL,
  sample_rate   INTEGER NOT NULL,
  channels      INTEGER NOT NULL,
  sample_format TEXT    NOT NULL,
  source        TEXT    NOT NULL,
  ring_file     TEXT,
  ended_ns      INTEGER
);
CREATE TABLE segments (
  id             INTEGER PRIMARY KEY,
  run            INTEGER NOT NULL REFERENCES runs(id),
  first_position INTEGER NOT NULL,
  samples        INTEGER NOT NULL,
  start_ns       INTEGER NOT NULL,
  end_ns         INTEGER NOT NULL,
  file           TEXT    NOT NULL UNIQUE,
  codec          TEXT    NOT NULL,
  bytes          INTEGER NOT NULL,
  checksum       INTEGER NOT NULL
);
CREATE INDEX segments_by_time ON segments(start_ns, end_ns);
CREATE INDEX segments_by_position ON segments(run, first_position);
CREATE TABLE gaps (
  id       INTEGER PRIMARY KEY,
  run      INTEGER NOT NULL REFERENCES runs(id),
  position INTEGER,
  samples  INTEGER NOT NULL,
  start_ns INTEGER NOT NULL,
  end_ns   INTEGER NOT NULL,
  cause    TEXT    NOT NULL,
  UNIQUE (run, position, start_ns)
);
CREATE INDEX gaps_by_time ON gaps(start_ns);
CREATE TABLE marks (
  run      INTEGER NOT NULL REFERENCES runs(id),
  mark_id  INTEGER NOT NULL,
  position INTEGER NOT NULL,
  time_ns  INTEGER,
  label    TEXT    NOT NULL,
  PRIMARY KEY (run, mark_id)
);
CREATE INDEX marks_by_position ON marks(run, position);
)sql",
};

// The reverse of sample_format_name(), found by comparing against that function's own output, so
// the two directions cannot drift apart. A format added to the enum must be added to this list
// too.
std::optional<SampleFormat> sample_format_named(std::string_view name) {
  for (SampleFormat f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
                         SampleFormat::I64, SampleFormat::U8, SampleFormat::U16, SampleFormat::U32,
                         SampleFormat::U64, SampleFormat::F32, SampleFormat::F64}) {
    if (sample_format_name(f) == name) return f;
  }
  return std::nullopt;
}

// segment_rows() reads these by index, 0 for id to 9 for checksum. A change of order here needs
// the same change there.
constexpr const char* kSegmentColumns =
    "id, run, first_position, samples, start_ns, end_ns, file, codec, bytes, checksum";

// Read by index in run_row(), 0 for id to 7 for ended_ns.
constexpr const char* kRunColumns =
    "id, started_ns, sample_rate, channels, sample_format, source, ring_file, ended_ns";

ArchiveRun run_row(const SqliteStatement& s) {
  ArchiveRun r;
  r.id = s.column_int(0);
  r.started = s.column_int(1);
  r.format.sample_rate = static_cast<uint32_t>(s.column_int(2));
  r.format.channels = static_cast<uint16_t>(s.column_int(3));
  // A format name that is not in the list above is read as I16.
  r.format.sample_format = sample_format_named(s.column_text(4)).value_or(SampleFormat::I16);
  r.source = s.column_text(5);
  // NULL leaves ring_file unset, which differs from an empty path.
  if (!s.column_is_null(6)) r.ring_file = s.column_text(6);
  r.ended = s.column_optional_int(7);
  return r;
}

}  // namespace

// With create false a missing file is an error; with create true it comes back as an empty
// database, and migrate() builds its tables.
Result<Catalogue> Catalogue::open(const std::string& dir, bool create) {
  const std::string path = dir + "/" + kCatalogueName;
  Result<SqliteDb> db = SqliteDb::open(path, create);
  if (!db) {
    return fail(std::move(db).error().context(
        fmt::format("failed to open the archive catalogue {}", lossy_utf8(path))));
  }
  Catalogue catalogue(std::move(*db));
  if (Status migrated = catalogue.migrate(path); !migrated)
    return fail(std::move(migrated).error());
  return catalogue;
}

Status Catalogue::migrate(const std::string& path) {
  const std::string context =
      fmt::format("failed to open the archive catalogue {}", lossy_utf8(path));
  // Used twice: once without a lock, then again once the write lock is held.
  auto version = [&]() -> Result<int64_t> {
    Result<SqliteStatement> q = db_.prepare("PRAGMA user_version");
    if (!q) return fail(std::move(q).error());
    Result<bool> row = q->step();
    if (!row) return fail(std::move(row).error());
    return *row ? q->column_int(0) : 0;
  };
  auto refuse_newer = [&](int64_t v) -> Status {
    if (v <= kCatalogueSchemaVersion) return {};
    return fail(
        AppError(fmt::format("it has schema version {}, written by a newer program; this program "
                             "reads versions up to {}",
                             v, kCatalogueSchemaVersion))
            .context(context));
  };
  // An up-to-date catalogue is only read here, so opening one never waits
  // for its writer; a newer one is not touched at all.
  Result<int64_t> found = version();
  if (!found) return fail(std::move(found).error().context(context));
  if (Status newer = refuse_newer(*found); !newer) return newer;
  // WAL lets readers (the sqlite3 shell, `archive list`, a /read) read
  // while the archiver writes. FULL syncs the WAL at every commit: a
  // segment's row is on the disk before its file is put in place, and a
  // removal before its file is deleted.
  if (Status s = db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                          "PRAGMA foreign_keys=ON;");
      !s) {
    return fail(std::move(s).error().context(context));
  }
  // Nothing to change, so the write lock is not taken.
  if (*found == kCatalogueSchemaVersion) return {};
  // IMMEDIATE takes the write lock now, not at the first write, so the version read next cannot
  // change before COMMIT.
  if (Status s = db_.exec("BEGIN IMMEDIATE"); !s)
    return fail(std::move(s).error().context(context));
  // The result of ROLLBACK is dropped, so that the caller sees the error that caused it.
  auto rollback = [&](AppError e) -> Status {
    (void)db_.exec("ROLLBACK");
    return fail(std::move(e).context(context));
  };
  // Read again under the write lock: another process may have migrated it.
  found = version();
  if (!found) return rollback(std::move(found).error());
  if (Status newer = refuse_newer(*found); !newer) {
    (void)db_.exec("ROLLBACK");
    return newer;
  }
  // A new file has version 0 and runs the steps from index 0. If another process migrated it in
  // the meantime, found equals the current version and no step runs.
  for (int64_t v = *found; v < kCatalogueSchemaVersion; ++v) {
    if (Status s = db_.exec(kMigrations[static_cast<size_t>(v)]); !s)
      return rollback(std::move(s).error());
  }
  // PRAGMA takes no bound parameter; the value is this program's constant.
  const std::string set = fmt::format("PRAGMA user_version = {}", kCatalogueSchemaVersion);
  // Set inside the transaction, so the tables and the number that describes them are committed
  // together or not at all.
  if (Status s = db_.exec(set.c_str()); !s) return rollback(std::move(s).error());
  if (Status s = db_.exec("COMMIT"); !s) return rollback(std::move(s).error());
  return {};
}

Result<int64_t> Catalogue::begin_run(const ArchiveRun& r) {
  // A run begun has no id yet (SQLite gives the next) and no end.
  ArchiveRun fresh = r;
  // Whatever id or end the caller's record carries is ignored.
  fresh.id = 0;
  fresh.ended.reset();
  if (Status ran = insert_run(fresh); !ran) return fail(std::move(ran).error());
  // Must be read before anything else is inserted on this connection.
  return db_.last_insert_id();
}

Status Catalogue::end_run(int64_t run, UnixNanos at) {
  Result<SqliteStatement> s = db_.prepare("UPDATE runs SET ended_ns = ? WHERE id = ?");
  if (!s) return fail(std::move(s).error());
  s->bind(1, at).bind(2, run);
  return s->run();
}

Result<std::optional<ArchiveRun>> Catalogue::last_run() {
  // SQLite gives a new row an id above the highest in the table, so the highest id is the run
  // begun last.
  Result<SqliteStatement> s =
      db_.prepare(fmt::format("SELECT {} FROM runs ORDER BY id DESC LIMIT 1", kRunColumns));
  if (!s) return fail(std::move(s).error());
  Result<bool> row = s->step();
  if (!row) return fail(std::move(row).error());
  // An empty optional means that there is no run at all; a read error comes back as a failure
  // instead.
  if (!*row) return std::optional<ArchiveRun>();
  return std::optional<ArchiveRun>(run_row(*s));
}

Result<std::optional<ArchiveRun>> Catalogue::run(int64_t id) {
  Result<SqliteStatement> s =
      db_.prepare(fmt::format("SELECT {} FROM runs WHERE id = ?", kRunColumns));
  if (!s) return fail(std::move(s).error());
  s->bind(1, id);
  Result<bool> row = s->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<ArchiveRun>();
  return std::optional<ArchiveRun>(run_row(*s));
}

Status Catalogue::add_gap(const ArchiveGap& g) {
  // Recording the same gap again widens the stored row and does not shrink it: 1000 samples
  // followed by 1500 at the same run, position and start leave one row of 1500. A gap without a
  // position is added as a new row each time, because SQLite holds NULLs in a UNIQUE constraint to
  // be distinct.
  Result<SqliteStatement> s = db_.prepare(
      "INSERT INTO gaps (run, position, samples, start_ns, end_ns, cause) VALUES (?, ?, ?, ?, ?, "
      "?) "
      "ON CONFLICT (run, position, start_ns) DO UPDATE SET "
      "samples = max(samples, excluded.samples), end_ns = max(end_ns, excluded.end_ns)");
  if (!s) return fail(std::move(s).error());
  // Stays empty for a gap that has times but no place in the samples, such as downtime, and is
  // stored as NULL.
  std::optional<int64_t> position;
  if (g.position) position = static_cast<int64_t>(*g.position);
  s->bind(1, g.run)
      .bind(2, position)
      .bind(3, static_cast<int64_t>(g.samples))
      .bind(4, g.start)
      .bind(5, g.end)
      .bind(6, std::string_view(g.cause));
  return s->run();
}

Status Catalogue::add_segment(SegmentRecord& seg, const std::vector<ArchivedMark>& marks,
                              const std::vector<ArchiveGap>& gaps) {
  // The segment, its marks and its gaps become visible to readers in one commit. A reader cannot
  // find the segment without the gaps that explain it.
  if (Status s = db_.exec("BEGIN IMMEDIATE"); !s) return s;
  auto rollback = [&](AppError e) -> Status {
    (void)db_.exec("ROLLBACK");
    return fail(std::move(e));
  };
  Result<SqliteStatement> s = db_.prepare(
      "INSERT INTO segments (run, first_position, samples, start_ns, end_ns, file, codec, bytes, "
      "checksum) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return rollback(std::move(s).error());
  // SQLite integers are signed 64-bit, so positions and sizes are cast here and cast back in
  // segment_rows().
  s->bind(1, seg.run)
      .bind(2, static_cast<int64_t>(seg.first_position))
      .bind(3, static_cast<int64_t>(seg.samples))
      .bind(4, seg.start)
      .bind(5, seg.end)
      .bind(6, std::string_view(seg.file))
      .bind(7, std::string_view(seg.codec))
      .bind(8, static_cast<int64_t>(seg.bytes))
      .bind(9, int64_t{seg.checksum});
  if (Status ran = s->run(); !ran) return rollback(std::move(ran).error());
  // Read before the marks are inserted, as each insert replaces the last id. The caller may rely
  // on it once this method returns success; after a rollback no row has it.
  seg.id = db_.last_insert_id();
  // The archiver sends the ring's marks again with each pump, so the same mark arrives many times.
  // REPLACE keeps one row per run and mark id, holding the latest position and label.
  Result<SqliteStatement> m = db_.prepare(
      "INSERT OR REPLACE INTO marks (run, mark_id, position, time_ns, label) VALUES (?, ?, ?, ?, "
      "?)");
  if (!m) return rollback(std::move(m).error());
  for (const ArchivedMark& mark : marks) {
    m->bind(1, mark.run)
        .bind(2, static_cast<int64_t>(mark.mark_id))
        .bind(3, static_cast<int64_t>(mark.position))
        .bind(4, mark.time)
        .bind(5, std::string_view(mark.label));
    if (Status ran = m->run(); !ran) return rollback(std::move(ran).error());
  }
  for (const ArchiveGap& gap : gaps) {
    // add_gap() uses the same connection, so its insert is part of this transaction.
    if (Status added = add_gap(gap); !added) return rollback(std::move(added).error());
  }
  // A commit can fail, for example on a full disk, and the transaction is then rolled back so that
  // the connection can begin another.
  if (Status c = db_.exec("COMMIT"); !c) return rollback(std::move(c).error());
  return {};
}

// Steps the statement to its end. It must select kSegmentColumns, and an error midway drops the
// rows read so far, so a caller does not take part of a result for the whole.
Result<std::vector<SegmentRecord>> Catalogue::segment_rows(SqliteStatement& s) {
  std::vector<SegmentRecord> out;
  for (;;) {
    Result<bool> row = s.step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return out;
    SegmentRecord r;
    r.id = s.column_int(0);
    r.run = s.column_int(1);
    r.first_position = static_cast<uint64_t>(s.column_int(2));
    r.samples = static_cast<uint64_t>(s.column_int(3));
    r.start = s.column_int(4);
    r.end = s.column_int(5);
    r.file = s.column_text(6);
    r.codec = s.column_text(7);
    r.bytes = static_cast<uint64_t>(s.column_int(8));
    r.checksum = static_cast<uint32_t>(s.column_int(9));
    out.push_back(std::move(r));
  }
}

Result<std::optional<SegmentRecord>> Catalogue::last_segment(std::optional<int64_t> run) {
  // Within a run the position gives the exact order, even if the clock was changed. Positions
  // begin again with each run, so across runs the start time decides, with the id to settle equal
  // times.
  Result<SqliteStatement> s =
      run ? db_.prepare(fmt::format("SELECT {} FROM segments WHERE run = ? "
                                    "ORDER BY first_position DESC LIMIT 1",
                                    kSegmentColumns))
          : db_.prepare(
                fmt::format("SELECT {} FROM segments ORDER BY start_ns DESC, id DESC LIMIT 1",
                            kSegmentColumns));
  if (!s) return fail(std::move(s).error());
  // The query over all runs has no parameter to bind.
  if (run) s->bind(1, *run);
  Result<std::vector<SegmentRecord>> rows = segment_rows(*s);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<SegmentRecord>();
  return std::optional<SegmentRecord>(std::move(rows->front()));
}

Result<std::vector<SegmentRecord>> Catalogue::segments_between(UnixNanos from, UnixNanos to) {
  // Segments do not overlap in time, so the first one that shares time with
  // [from, to) is the last to start at or before `from` (or the first after
  // it): one seek down the time index, then a short range.
  Result<SqliteStatement> s = db_.prepare(
      fmt::format("SELECT {} FROM segments WHERE start_ns < ?2 AND end_ns > ?1 AND start_ns >= "
                  "coalesce((SELECT start_ns FROM segments WHERE start_ns <= ?1 ORDER BY start_ns "
                  "DESC LIMIT 1), ?1) "
                  "ORDER BY start_ns, id",
                  kSegmentColumns));
  if (!s) return fail(std::move(s).error());
  s->bind(1, from).bind(2, to);
  return segment_rows(*s);
}

Result<std::vector<SegmentRecord>> Catalogue::segments_at(int64_t run, uint64_t start,
                                                          uint64_t end) {
  // As by time: a seek to the last segment of the run that starts at or
  // before `start`, then the range up to `end`.
  Result<SqliteStatement> s = db_.prepare(fmt::format(
      "SELECT {} FROM segments WHERE run = ?1 AND first_position < ?3 "
      "AND first_position + samples > ?2 AND first_position >= "
      "coalesce((SELECT first_position FROM segments WHERE run = ?1 AND first_position <= ?2 "
      "ORDER BY first_position DESC LIMIT 1), ?2) ORDER BY first_position",
      kSegmentColumns));
  if (!s) return fail(std::move(s).error());
  s->bind(1, run).bind(2, static_cast<int64_t>(start)).bind(3, static_cast<int64_t>(end));
  return segment_rows(*s);
}

Result<std::vector<SegmentRecord>> Catalogue::oldest_segments(UnixNanos after_start,
                                                              int64_t after_id, int64_t limit) {
  // Pages by the last row seen, not by an offset, so rows removed between two calls do not shift
  // the next page. The id settles equal times: after (500, 7) comes the segment with start 500 and
  // id 8.
  Result<SqliteStatement> s = db_.prepare(fmt::format(
      "SELECT {} FROM segments WHERE (start_ns, id) > (?, ?) ORDER BY start_ns, id LIMIT ?",
      kSegmentColumns));
  if (!s) return fail(std::move(s).error());
  s->bind(1, after_start).bind(2, after_id).bind(3, limit);
  return segment_rows(*s);
}

Result<std::vector<SegmentRecord>> Catalogue::all_segments() {
  // The same order as oldest_segments(), but with all rows held in memory at once.
  Result<SqliteStatement> s =
      db_.prepare(fmt::format("SELECT {} FROM segments ORDER BY start_ns, id", kSegmentColumns));
  if (!s) return fail(std::move(s).error());
  return segment_rows(*s);
}

Result<std::vector<SegmentRecord>> Catalogue::segments_named(const std::string& file) {
  // The file column is UNIQUE, so the result has one row or none.
  Result<SqliteStatement> s =
      db_.prepare(fmt::format("SELECT {} FROM segments WHERE file = ?", kSegmentColumns));
  if (!s) return fail(std::move(s).error());
  s->bind(1, std::string_view(file));
  return segment_rows(*s);
}

// Expects the columns run, position, samples, start_ns, end_ns and cause in that order, as the two
// gap queries below select them.
Result<std::vector<ArchiveGap>> Catalogue::gap_rows(SqliteStatement& s) {
  std::vector<ArchiveGap> out;
  for (;;) {
    Result<bool> row = s.step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return out;
    ArchiveGap g;
    g.run = s.column_int(0);
    // A NULL position leaves the field unset, so downtime is not mistaken for a gap at sample 0.
    if (auto p = s.column_optional_int(1)) g.position = static_cast<uint64_t>(*p);
    g.samples = static_cast<uint64_t>(s.column_int(2));
    g.start = s.column_int(3);
    g.end = s.column_int(4);
    g.cause = s.column_text(5);
    out.push_back(std::move(g));
  }
}

Result<std::vector<ArchiveGap>> Catalogue::gaps_between(UnixNanos from, UnixNanos to) {
  // The lower bound includes its edge, unlike the one for segments: a gap that starts and ends at
  // 500 is found by a search from 500, where a strict comparison would miss it. A gap that ended
  // exactly at from is returned as well.
  Result<SqliteStatement> s = db_.prepare(
      "SELECT run, position, samples, start_ns, end_ns, cause FROM gaps "
      "WHERE start_ns < ?2 AND end_ns >= ?1 ORDER BY start_ns, id");
  if (!s) return fail(std::move(s).error());
  s->bind(1, from).bind(2, to);
  return gap_rows(*s);
}

Result<std::vector<ArchiveGap>> Catalogue::gaps_at(int64_t run, uint64_t start, uint64_t end) {
  // A comparison with NULL is not true in SQL, so gaps without a position, such as downtime, do
  // not appear here.
  Result<SqliteStatement> s = db_.prepare(
      "SELECT run, position, samples, start_ns, end_ns, cause FROM gaps "
      "WHERE run = ?1 AND position < ?3 AND position + samples > ?2 ORDER BY position");
  if (!s) return fail(std::move(s).error());
  s->bind(1, run).bind(2, static_cast<int64_t>(start)).bind(3, static_cast<int64_t>(end));
  return gap_rows(*s);
}

Result<uint64_t> Catalogue::total_bytes() {
  // sum() over no rows is NULL, which coalesce turns into 0. An aggregate without GROUP BY gives
  // exactly one row, so the value of step() needs no test.
  Result<SqliteStatement> s = db_.prepare("SELECT coalesce(sum(bytes), 0) FROM segments");
  if (!s) return fail(std::move(s).error());
  Result<bool> row = s->step();
  if (!row) return fail(std::move(row).error());
  return static_cast<uint64_t>(s->column_int(0));
}

Result<Catalogue::Totals> Catalogue::totals() {
  // One statement reads all three figures, so they describe the same state of the table. min() is
  // left as NULL for an empty archive, which gives no oldest time instead of time 0.
  Result<SqliteStatement> s =
      db_.prepare("SELECT count(*), coalesce(sum(bytes), 0), min(start_ns) FROM segments");
  if (!s) return fail(std::move(s).error());
  Result<bool> row = s->step();
  if (!row) return fail(std::move(row).error());
  return Totals{static_cast<uint64_t>(s->column_int(0)), static_cast<uint64_t>(s->column_int(1)),
                s->column_optional_int(2)};
}

Result<bool> Catalogue::holds_mark(const SegmentRecord& seg) {
  // The range is half-open: for a segment of 500 samples from position 1000, a mark at 1499 counts
  // and one at 1500 belongs to the next segment.
  Result<SqliteStatement> s =
      db_.prepare("SELECT 1 FROM marks WHERE run = ? AND position >= ? AND position < ? LIMIT 1");
  if (!s) return fail(std::move(s).error());
  s->bind(1, seg.run)
      .bind(2, static_cast<int64_t>(seg.first_position))
      .bind(3, static_cast<int64_t>(seg.end_position()));
  // Whether a row came back is the answer itself.
  return s->step();
}

Status Catalogue::remove_segment(int64_t id) {
  // Drops the row alone. The segment's marks stay, no gap is written and the file is not touched;
  // remove_segment_accounted() is the one that also records a gap.
  Result<SqliteStatement> s = db_.prepare("DELETE FROM segments WHERE id = ?");
  if (!s) return fail(std::move(s).error());
  s->bind(1, id);
  return s->run();
}

// Removes a segment and, if an older one of the same run stays, records the hole it leaves. Of
// segments at 0, 1000 and 2000, removing the one at 1000 while 0 is kept gives a gap from 1000.
// Removing the one at 0 gives none, since the run's archive then just begins later.
Status Catalogue::remove_segment_accounted(const SegmentRecord& seg) {
  if (Status s = db_.exec("BEGIN IMMEDIATE"); !s) return s;
  auto rollback = [&](AppError e) -> Status {
    (void)db_.exec("ROLLBACK");
    return fail(std::move(e));
  };
  // Run at once as a lambda so that the statement is finished with before the transaction goes on
  // to write.
  Result<bool> stays = [&]() -> Result<bool> {
    Result<SqliteStatement> older = db_.prepare(
        "SELECT 1 FROM segments WHERE run = ? AND first_position < ? AND id != ? LIMIT 1");
    if (!older) return fail(std::move(older).error());
    older->bind(1, seg.run).bind(2, static_cast<int64_t>(seg.first_position)).bind(3, seg.id);
    return older->step();
  }();
  if (!stays) return rollback(std::move(stays).error());
  if (*stays) {
    // The gap takes over the segment's positions and times unchanged, so a search that would have
    // met the segment meets the gap.
    const ArchiveGap gap{seg.run, seg.first_position, seg.samples, seg.start, seg.end, "removed"};
    if (Status added = add_gap(gap); !added) return rollback(std::move(added).error());
  }
  // In the same transaction as the gap, so the catalogue shows either the segment or its
  // replacement, not both.
  if (Status removed = remove_segment(seg.id); !removed)
    return rollback(std::move(removed).error());
  if (Status c = db_.exec("COMMIT"); !c) return rollback(std::move(c).error());
  return {};
}

namespace {

// The first bytes of every SQLite database file.
constexpr char kSqliteMagic[16] = "SQLite format 3";

// SQLite stores the numbers in its header with the high byte first: the bytes 0x10 0x00 give 4096.
// The result holds at most 8 bytes.
uint64_t big_endian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Why the file at `path` (of `size` bytes, with no write-ahead log beside
// it) cannot be a whole SQLite database, or none.
std::optional<std::string> damage_seen_in_header(const std::string& path, uint64_t size) {
  // The texts returned here continue a sentence: open_read_only() puts them straight after the
  // path of the catalogue.
  if (size == 0) return "is empty";
  // An SQLite database begins with a header of 100 bytes.
  uint8_t header[100] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto got = static_cast<uint64_t>(in.gcount());
  // The comparison covers 16 bytes, that is, the 15 characters and the zero byte that ends them.
  if (got < sizeof kSqliteMagic || std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) {
    return "is not an SQLite database";
  }
  // The beginning is right but the header is not complete, so the fields read below would be
  // missing.
  if (got < sizeof header) return fmt::format("is cut short: it holds {} bytes", size);
  uint64_t page_size = big_endian(header + 16, 2);
  // The page size field has 2 bytes, too few for 65536, so the format writes that size as 1.
  if (page_size == 1) page_size = 65536;
  const uint64_t pages = big_endian(header + 28, 4);
  // The page count is valid when written by the change that wrote the file last.
  if (big_endian(header + 92, 4) == big_endian(header + 24, 4) && page_size * pages > size) {
    return fmt::format("is cut short: its header counts {} bytes, the file holds {}",
                       page_size * pages, size);
  }
  return std::nullopt;
}

}  // namespace

// Opens without migrating, so it accepts exactly the schema version this program writes. Older,
// newer, damaged and foreign files are each refused with a message that says what to do or what
// was found.
Result<Catalogue> Catalogue::open_read_only(const std::string& dir) {
  const std::string path = dir + "/" + kCatalogueName;
  const std::string hint = fmt::format(
      "`auralith archive rebuild {}` writes a new one from the segment files", lossy_utf8(dir));
  auto refuse = [&](const std::string& why) {
    return fail(
        AppError(fmt::format("the archive catalogue {} {}; {}", lossy_utf8(path), why, hint)));
  };
  struct stat st {};
  // A missing file gets a message of its own, as it is the common case of a wrong directory or a
  // lost catalogue; other errors are reported as the system gives them.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return fail(AppError(fmt::format(
          "no archive catalogue in {}: {} is missing; `auralith archive rebuild {}` writes one "
          "from the segment files",
          lossy_utf8(dir), kCatalogueName, lossy_utf8(dir))));
    }
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to open the archive catalogue {}", lossy_utf8(path))));
  }
  // Without a write-ahead log no writer is at work (a service keeps one
  // while it runs, a killed one leaves it), so everything committed is in
  // the file and it is read as it is: SQLite would otherwise make a -wal
  // and a -shm beside it, even to read.
  const bool immutable = ::access((path + "-wal").c_str(), F_OK) != 0;
  // With a write-ahead log present the newest pages may still be in the log, so the length and
  // header of the main file prove nothing and the check is left out.
  if (immutable) {
    if (std::optional<std::string> damage =
            damage_seen_in_header(path, static_cast<uint64_t>(st.st_size))) {
      return refuse(*damage);
    }
  }
  Result<SqliteDb> db = SqliteDb::open_read_only(path, immutable);
  // From here on a failure to open or read also names the rebuild command, since the segment files
  // can supply a new catalogue.
  if (!db) return refuse(fmt::format("cannot be opened ({})", db.error().message()));
  Catalogue catalogue(std::move(*db));
  // Both values come from one statement. The table count tells an archive catalogue from another
  // program's database that happens to have a version number of its own.
  Result<SqliteStatement> q = catalogue.db_.prepare(
      "SELECT (SELECT user_version FROM pragma_user_version), "
      "(SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('runs', "
      "'segments', 'gaps', 'marks'))");
  if (!q) return refuse(fmt::format("cannot be read ({})", q.error().message()));
  Result<bool> row = q->step();
  if (!row) return refuse(fmt::format("cannot be read ({})", row.error().message()));
  const int64_t version = *row ? q->column_int(0) : 0;
  const int64_t tables = *row ? q->column_int(1) : 0;
  // Tested before the table count, so that a newer schema with other tables is reported as newer
  // and not as no catalogue.
  if (version > kCatalogueSchemaVersion) {
    return fail(
        AppError(fmt::format("it has schema version {}, written by a newer program; this "
                             "program reads versions up to {}",
                             version, kCatalogueSchemaVersion))
            .context(fmt::format("failed to open the archive catalogue {}", lossy_utf8(path))));
  }
  // Version 0 is what SQLite reports for a database on which no migration was ever committed.
  if (version == 0 || tables != 4) return refuse("holds no archive catalogue");
  // The migration needs a writer, so it is left to a service that opens the archive with open().
  if (version < kCatalogueSchemaVersion) {
    return refuse(fmt::format(
        "has schema version {}; a service started on the archive brings it up to date", version));
  }
  return catalogue;
}

Result<Catalogue> Catalogue::create_file(const std::string& path) {
  // SQLite would open an existing file and the CREATE TABLE steps would then run against its
  // contents, so an existing path is refused with the error the system uses for it.
  if (::access(path.c_str(), F_OK) == 0) {
    return fail(AppError::from_errno(EEXIST).context(
        fmt::format("failed to create the archive catalogue {}", lossy_utf8(path))));
  }
  Result<SqliteDb> db = SqliteDb::open(path, /*create=*/true);
  if (!db) {
    return fail(std::move(db).error().context(
        fmt::format("failed to create the archive catalogue {}", lossy_utf8(path))));
  }
  // With the journal off there is no rollback, so the file can be relied on only after its writer
  // has finished and synced it.
  Catalogue catalogue(std::move(*db));
  // Its writer syncs the file itself before it puts it in place.
  if (Status s = catalogue.db_.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                                    "PRAGMA foreign_keys=ON;");
      !s) {
    return fail(std::move(s).error());
  }
  // Runs the same steps as migrate(), from the first to the last, so a new file and an upgraded
  // one have the same schema.
  for (const char* step : kMigrations) {
    if (Status s = catalogue.db_.exec(step); !s) return fail(std::move(s).error());
  }
  const std::string set = fmt::format("PRAGMA user_version = {}", kCatalogueSchemaVersion);
  // Set last, after the steps have succeeded. A file on which a step failed keeps version 0, which
  // open_read_only() refuses.
  if (Status s = catalogue.db_.exec(set.c_str()); !s) return fail(std::move(s).error());
  return catalogue;
}

// Stores a run as given, with its id and its end. begin_run() clears both first; a caller that
// copies known runs can keep them, so that segments go on referring to the right run.
Status Catalogue::insert_run(const ArchiveRun& r) {
  Result<SqliteStatement> s = db_.prepare(
      "INSERT INTO runs (id, started_ns, sample_rate, channels, sample_format, source, ring_file, "
      "ended_ns) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return fail(std::move(s).error());
  // Id 0 stands for a run without an id yet. NULL in an INTEGER PRIMARY KEY column makes SQLite
  // choose the next one.
  if (r.id != 0) {
    s->bind(1, r.id);
  } else {
    s->bind_null(1);  // the next id
  }
  s->bind(2, r.started)
      .bind(3, int64_t{r.format.sample_rate})
      .bind(4, int64_t{r.format.channels})
      .bind(5, sample_format_name(r.format.sample_format))
      .bind(6, std::string_view(r.source));
  if (r.ring_file) {
    s->bind(7, std::string_view(*r.ring_file));
  } else {
    // A run without a ring file is stored as NULL, which run_row() turns back into an unset field.
    s->bind_null(7);
  }
  // An unset end is stored as NULL, the state by which the next start recognises a run that was
  // killed.
  s->bind(8, r.ended);
  return s->run();
}

}  // namespace auralith
