/*
 * Decides whether an archive folder may be opened for writing, by comparing its catalogue with the
 * files beside it. The folder is listed and the catalogue probed first, then the rows are checked
 * for impossible values and matched against the files. Differences that an interrupted rename or
 * removal explains are gathered as Repairs; another difference refuses the archive. The repairs
 * are carried out only after every check has passed, so a refusal comes before any of them.
 */
#include "archive/archive_opening.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "archive/retention.h"
#include "archive/segment_peaks.h"
#include "archive/segment_writer.h"
#include "core/file_replacement.h"
#include "core/text.h"

namespace auralith {

namespace {

// A segment's start may come a little before its run's recorded start (the
// time of the first sample is reckoned back from the first read).
constexpr int64_t kRunStartSlackNs = int64_t{24} * 3600 * kNanosPerSecond;

// The leading dot matters: temporary and retired files start with one, so they are never counted
// as audio lacking a row.
bool audio_name(const std::string& name) {
  return !name.empty() && name[0] != '.' &&
         (name.ends_with(".flac") || name.ends_with(".wv") || name.ends_with(".wav"));
}

// ".NAME.<8 hex digits>.part": the temporary files of segment NAME.
bool temporary_of(const std::string& temp, const std::string& name) {
  // The length allows 8 characters for the digits and 5 for ".part". The digits themselves are not
  // looked at; sealed_temporary goes on to compare size and checksum.
  const std::string head = "." + name + ".";
  return temp.size() == head.size() + 8 + 5 && temp.starts_with(head) && temp.ends_with(".part");
}

struct Folder {
  std::vector<std::string> audio;  // sorted
  std::vector<std::string> hidden;
  std::optional<std::string> fault;  // the folder could not be listed
};

// A failure while opening or stepping through the folder ends the loop and sets `fault`. The lists
// may then be incomplete and must not be used, which is why the caller tests `fault` first.
Folder list_folder(const std::string& dir) {
  Folder out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    // An entry whose type cannot be read counts as not regular and is passed over without a fault.
    if (!it->is_regular_file(kind)) continue;
    if (audio_name(name)) out.audio.push_back(name);
    if (!name.empty() && name[0] == '.') out.hidden.push_back(name);
  }
  if (ec) out.fault = fmt::format("the folder cannot be listed ({})", os_error_text(ec.value()));
  // A directory is listed in no fixed order; sorting makes the names quoted in a refusal the same
  // from one start to the next.
  std::sort(out.audio.begin(), out.audio.end());
  return out;
}

// Quotes at most three names: five of them come out as the first three and "and 2 more".
std::string some_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    out += (i == 0 ? "" : ", ") + lossy_utf8(names[i]);
  }
  if (names.size() > 3) out += fmt::format(" and {} more", names.size() - 3);
  return out;
}

std::string files(size_t n) {
  return n == 1 ? "1 segment file" : fmt::format("{} segment files", n);
}

// What the catalogue file is before anything opens it for writing.
enum class Found { Missing, Empty, Catalogue };

// When `fault` is set the caller refuses at once and does not consult `found`.
struct Probe {
  Found found = Found::Missing;
  std::optional<std::string> fault;  // refused whatever the folder holds
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Goes from the file's kind and size to its schema version and then its integrity, returning at
// the first answer. The database is opened without leave to create it, so a missing catalogue
// stays missing.
Probe probe_catalogue(const std::string& dir) {
  const std::string path = dir + "/" + kCatalogueName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means missing. Another error, such as a denied permission, is a fault, or a
    // catalogue that merely cannot be reached would be treated as absent.
    if (errno == ENOENT) return {Found::Missing, {}};
    return {Found::Catalogue,
            fmt::format("{} cannot be read ({})", kCatalogueName, os_error_text(errno))};
  }
  if (!S_ISREG(st.st_mode))
    return {Found::Catalogue, fmt::format("{} is not a file", kCatalogueName)};
  struct stat wal {};
  // In WAL mode SQLite can keep committed pages in the "-wal" file while the main file is still
  // empty, so a size of zero alone does not prove that there is nothing to lose.
  const bool wal_holds =
      ::stat((path + "-wal").c_str(), &wal) == 0 && S_ISREG(wal.st_mode) && wal.st_size > 0;
  if (st.st_size == 0 && !wal_holds) return {Found::Empty, {}};
  auto damaged = [&](const AppError& e) {
    return Probe{Found::Catalogue,
                 fmt::format("{} is damaged ({})", kCatalogueName, first_line(e.message()))};
  };
  Result<SqliteDb> db = SqliteDb::open(path, /*create=*/false);
  if (!db) return damaged(db.error());
  // Runs a query for a single number; no row at all reads as 0.
  auto number = [&](const char* query) -> Result<int64_t> {
    Result<SqliteStatement> q = db->prepare(query);
    if (!q) return fail(std::move(q).error());
    Result<bool> row = q->step();
    if (!row) return fail(std::move(row).error());
    return *row ? q->column_int(0) : 0;
  };
  Result<int64_t> version = number("PRAGMA user_version");
  if (!version) return damaged(version.error());
  // Comes before the checks on content, since a newer schema may differ from what this program
  // expects.
  if (*version > kCatalogueSchemaVersion) {
    return {Found::Catalogue,
            fmt::format("{}: it has schema version {}, written by a newer program; this program "
                        "reads versions up to {}",
                        kCatalogueName, *version, kCatalogueSchemaVersion)};
  }
  Result<int64_t> tables = number("SELECT count(*) FROM sqlite_master");
  if (!tables) return damaged(tables.error());
  // 0 is what SQLite reports for a database that never set its version. Without tables it is a
  // blank file; with tables it belongs to something else and must not be written to.
  if (*version == 0) {
    if (*tables == 0) return {Found::Empty, {}};
    return {Found::Catalogue, fmt::format("{} is not an archive catalogue", kCatalogueName)};
  }
  Result<SqliteStatement> check = db->prepare("PRAGMA quick_check");
  if (!check) return damaged(check.error());
  Result<bool> row = check->step();
  if (!row) return damaged(row.error());
  // quick_check answers with the single row "ok" or with rows that describe problems; the first
  // line of the first row is enough for the message.
  if (!*row || check->column_text(0) != "ok") {
    return {Found::Catalogue, fmt::format("{} is damaged ({})", kCatalogueName,
                                          *row ? first_line(check->column_text(0)) : "no answer")};
  }
  return {Found::Catalogue, {}};
}

// The first row no run of this program could have written, as a fault.
Result<std::optional<std::string>> impossible_rows(Catalogue& catalogue) {
  // The names are this program's constants, not values from outside.
  std::string formats;
  // Builds the quoted list for NOT IN below. A sample format missing from this list makes every
  // run that uses it count as impossible, and the whole archive is then refused.
  for (SampleFormat f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
                         SampleFormat::I64, SampleFormat::U8, SampleFormat::U16, SampleFormat::U32,
                         SampleFormat::U64, SampleFormat::F32, SampleFormat::F64}) {
    formats += fmt::format("{}'{}'", formats.empty() ? "" : ", ", sample_format_name(f));
  }
  // SQLite can store text in a column declared as integer, hence the typeof test on the time.
  Result<SqliteStatement> runs = catalogue.db().prepare(
      fmt::format("SELECT id FROM runs WHERE typeof(started_ns) != 'integer' OR sample_rate <= 0 "
                  "OR channels <= 0 OR sample_format NOT IN ({}) LIMIT 1",
                  formats));
  if (!runs) return fail(std::move(runs).error());
  Result<bool> bad_run = runs->step();
  if (!bad_run) return fail(std::move(bad_run).error());
  if (*bad_run) {
    return std::optional<std::string>(
        fmt::format("{} holds impossible values (run {})", kCatalogueName, runs->column_int(0)));
  }
  // The LEFT JOIN keeps segments whose run is gone, with r.id null, so they are caught here; an
  // inner join would drop them silently. A file name with a slash or a leading dot is refused
  // because disagreement joins these names to the folder's path.
  Result<SqliteStatement> segments = catalogue.db().prepare(
      "SELECT s.file FROM segments s LEFT JOIN runs r ON r.id = s.run "
      "WHERE r.id IS NULL OR typeof(s.start_ns) != 'integer' OR typeof(s.end_ns) != 'integer' "
      "OR s.samples <= 0 OR s.bytes <= 0 OR s.first_position < 0 OR s.end_ns < s.start_ns "
      "OR s.start_ns < r.started_ns - ?1 OR s.codec NOT IN ('flac', 'wavpack', 'wav') "
      "OR instr(s.file, '/') > 0 OR substr(s.file, 1, 1) = '.' LIMIT 1");
  if (!segments) return fail(std::move(segments).error());
  // With a slack of 24 hours, a segment that starts 23 hours before its run passes and one that
  // starts 25 hours before is refused.
  segments->bind(1, kRunStartSlackNs);
  Result<bool> bad_segment = segments->step();
  if (!bad_segment) return fail(std::move(bad_segment).error());
  if (*bad_segment) {
    return std::optional<std::string>(fmt::format("{} holds impossible values (segment {})",
                                                  kCatalogueName,
                                                  lossy_utf8(segments->column_text(0))));
  }
  // Success holding an empty optional means that no fault was found; a failed Result means that
  // the query itself could not be run.
  return std::optional<std::string>();
}

// What the start puts right once it knows the folder and the rows agree.
struct Repairs {
  // Names within the archive folder, without its path; carry_out puts the folder in front.
  std::vector<std::pair<std::string, std::string>> renames;  // from, to
  std::vector<std::string> deletions;
  // One text for each rename, handed to the caller in OpenedArchive. Deletions leave no note.
  std::vector<std::string> notes;
};

// The temporary file holding the sealed segment of `row`, whose rename a
// stop cut off: one of its name with the row's size and checksum.
std::optional<std::string> sealed_temporary(const std::string& dir, const SegmentRecord& row,
                                            const Folder& folder) {
  for (const std::string& temp : folder.hidden) {
    if (!temporary_of(temp, row.file)) continue;
    // The whole candidate is read for its checksum. Both values must agree with the row, so a
    // half-written file is not put in place, and one that cannot be read is passed over.
    Result<WrittenSegment> sum = checksum_file(dir + "/" + temp);
    if (sum && sum->bytes == row.bytes && sum->checksum == row.checksum) return temp;
  }
  return std::nullopt;
}

bool holds(const Folder& folder, const std::string& hidden) {
  return std::find(folder.hidden.begin(), folder.hidden.end(), hidden) != folder.hidden.end();
}

// The first way the rows and the folder disagree beyond what a stop
// provably left half-done, which goes into `repairs`.
Result<std::optional<std::string>> disagreement(Catalogue& catalogue, const std::string& dir,
                                                const Folder& folder, Repairs& repairs) {
  // Works in both directions: first every row must have its file, then every audio file must have
  // its row. It changes nothing on disk and only records in `repairs` what carry_out is to do.
  Result<std::vector<SegmentRecord>> rows = catalogue.all_segments();
  if (!rows) return fail(std::move(rows).error());
  int64_t newest = 0;
  for (const SegmentRecord& r : *rows) newest = std::max(newest, r.id);
  std::set<std::string> named;
  for (const SegmentRecord& r : *rows) {
    // Entered before the file is looked for, so the two scans further down know the name even when
    // the file still has to be renamed back.
    named.insert(r.file);
    struct stat st {};
    if (::stat((dir + "/" + r.file).c_str(), &st) != 0) {
      // Tried for rows of any age, unlike the sealed temporary below. The row still exists, so the
      // removal was not completed and the file goes back under its own name.
      const std::string retired = retired_segment_name(r.file);
      if (holds(folder, retired)) {
        repairs.renames.emplace_back(retired, r.file);
        repairs.notes.push_back(
            fmt::format("put archive segment {} back: a stop came before retention removed its row",
                        lossy_utf8(r.file)));
        continue;
      }
      // Only the row with the highest id can be waiting for its rename. An older row without a
      // file is a real loss and refuses the archive.
      if (r.id == newest) {
        if (std::optional<std::string> sealed = sealed_temporary(dir, r, folder)) {
          repairs.renames.emplace_back(*sealed, r.file);
          repairs.notes.push_back(fmt::format(
              "put archive segment {} in place: a stop came between its catalogue row and its "
              "rename",
              lossy_utf8(r.file)));
          continue;
        }
      }
      return std::optional<std::string>(fmt::format(
          "{} names segment {}, which is not in the folder", kCatalogueName, lossy_utf8(r.file)));
    }
    // For a file already in place the size is compared and the content is not read.
    if (static_cast<uint64_t>(st.st_size) != r.bytes) {
      return std::optional<std::string>(fmt::format("segment {} holds {} bytes where {} says {}",
                                                    lossy_utf8(r.file), st.st_size, kCatalogueName,
                                                    r.bytes));
    }
  }
  std::vector<std::string> unnamed;
  // Audio without a row refuses the archive; it is neither deleted nor added to the catalogue
  // here.
  for (const std::string& name : folder.audio) {
    if (named.count(name) == 0) unnamed.push_back(name);
  }
  if (!unnamed.empty()) {
    return std::optional<std::string>(fmt::format(
        "{} has no row for {} ({})", kCatalogueName,
        unnamed.size() == 1 ? "the audio file" : fmt::format("{} audio files", unnamed.size()),
        some_names(unnamed)));
  }
  // A retired file whose row is gone: retention's removal was committed.
  for (const std::string& hidden : folder.hidden) {
    // 9 is the leading dot plus the 8 characters of ".retired"; the length test rules out an empty
    // name between them. ".a.flac.retired" has 15 characters, so the next line takes 6 from index
    // 1 and gets "a.flac".
    if (!hidden.ends_with(".retired") || hidden.size() <= 9) continue;
    const std::string file = hidden.substr(1, hidden.size() - 9);
    // A name that still has a row is left alone here; the loop over the rows has already dealt
    // with it.
    if (named.count(file) != 0) continue;
    repairs.deletions.push_back(hidden);
    // The peaks file belongs to the removed segment and goes with it. It need not exist, as
    // carry_out ignores a failed unlink.
    repairs.deletions.push_back(segment_peaks_name(file));
  }
  return std::optional<std::string>();
}

// Works as far as it can: a rename or deletion that fails is passed over and does not stop the
// others. The parent directory is synced after each successful rename so that the new name
// survives a power loss.
void carry_out(const std::string& dir, const Repairs& repairs) {
  for (const auto& [from, to] : repairs.renames) {
    const std::string target = dir + "/" + to;
    if (std::rename((dir + "/" + from).c_str(), target.c_str()) == 0) {
      (void)sync_parent_directory(target);
    }
  }
  for (const std::string& name : repairs.deletions) (void)::unlink((dir + "/" + name).c_str());
}

// The text promises that nothing was changed, so this may only be used for failures found before
// carry_out runs.
AppError refusal(const std::string& dir, const std::string& fault) {
  return AppError(
      fmt::format("archive {} refused: {}; nothing in it was changed, and `{}` "
                  "repairs it",
                  lossy_utf8(dir), fault, archive_repair_command(dir)));
}

}  // namespace

std::string archive_repair_command(const std::string& dir) {
  return fmt::format("auralith archive rebuild {}", lossy_utf8(dir));
}

// The order of the steps is the rule to keep here: list, probe, open, check the rows, compare with
// the folder, repair, clear up. Each step relies on the ones before it having found no fault.
Result<OpenedArchive> open_archive_for_writing(const std::string& dir) {
  const Folder folder = list_folder(dir);
  if (folder.fault) return fail(refusal(dir, *folder.fault));
  const Probe probe = probe_catalogue(dir);
  if (probe.fault) return fail(refusal(dir, *probe.fault));
  // Audio beside a missing or blank catalogue is refused here, before the opening below could
  // create a new catalogue that has no rows for it.
  if (probe.found != Found::Catalogue && !folder.audio.empty()) {
    return fail(refusal(dir, fmt::format("{} is {} but the folder holds {} ({})", kCatalogueName,
                                         probe.found == Found::Missing ? "missing" : "empty",
                                         files(folder.audio.size()), some_names(folder.audio))));
  }
  // Creating is allowed by now: either the probe found a sound catalogue, or the folder holds no
  // audio that a new one would leave out.
  Result<Catalogue> catalogue = Catalogue::open(dir, /*create=*/true);
  if (!catalogue) return fail(std::move(catalogue).error());
  // Must come before disagreement, which builds paths from the file names that this check has
  // vetted.
  Result<std::optional<std::string>> impossible = impossible_rows(*catalogue);
  if (!impossible)
    return fail(refusal(
        dir, fmt::format("{} is damaged ({})", kCatalogueName, impossible.error().message())));
  // The first star opens the Result, the second the optional inside it.
  if (*impossible) return fail(refusal(dir, **impossible));
  Repairs repairs;
  Result<std::optional<std::string>> differs = disagreement(*catalogue, dir, folder, repairs);
  if (!differs)
    return fail(
        refusal(dir, fmt::format("{} is damaged ({})", kCatalogueName, differs.error().message())));
  if (*differs) return fail(refusal(dir, **differs));
  // Has to run before the stale temporaries are removed below, since a sealed segment waiting for
  // its rename still bears a temporary name and could be deleted with them.
  carry_out(dir, repairs);
  OpenedArchive opened{std::move(*catalogue), std::move(repairs.notes)};
  // What is left under a temporary name was never named: half-done.
  (void)remove_stale_temporaries(dir);
  return opened;
}

}  // namespace auralith
