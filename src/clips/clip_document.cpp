/*
 * Turns clips into JSON and back in two forms: a sidecar document for one clip, and a list of
 * pending clips stored next to a ring. Both share common_fields for writing and read_common for
 * reading, so a field changed in one must be changed in the other. The file helpers at the end
 * move such text to and from disk, replacing a regular file only once the new text is complete.
 */
#include "clips/clip_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "core/file_replacement.h"
#include "core/text.h"

namespace auralith {

namespace json = boost::json;

namespace {

// A path without a slash is returned whole; "/a/b.wav" gives "b.wav".
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

json::object common_fields(const ClipInfo& c) {
  json::object o;
  o["id"] = c.id;
  o["label"] = c.label;
  o["cause"] = clip_cause_word(c.cause);
  o["start"] = c.start;
  o["samples"] = c.samples;
  // The time is written twice: as text with microseconds, and as the nanosecond integer that
  // read_common takes back without loss. When the time is unknown the integer key is left out, and
  // its absence is what leaves start_time unset on reading.
  if (c.start_time) {
    o["start_time"] = format_rfc3339_micros(*c.start_time);
    o["start_time_ns"] = *c.start_time;
  } else {
    o["start_time"] = nullptr;
  }
  o["sample_rate"] = c.sample_rate;
  o["channels"] = c.channels;
  return o;
}

// The fields every document has, read back; fails on a missing or mistyped one.
Result<ClipInfo> read_common(const json::value& v) {
  // Missing keys, wrong kinds and numbers that do not fit the target type, such as a negative id
  // or 70000 channels, surface as exceptions and become one error below.
  try {
    const json::object& o = v.as_object();
    ClipInfo c;
    c.id = o.at("id").to_number<uint64_t>();
    c.label = std::string(o.at("label").as_string());
    auto cause = clip_cause_from_word(std::string_view(o.at("cause").as_string()));
    if (!cause) return fail(AppError("unknown clip cause"));
    c.cause = *cause;
    c.start = o.at("start").to_number<uint64_t>();
    c.samples = o.at("samples").to_number<uint64_t>();
    if (const json::value* t = o.if_contains("start_time_ns"))
      c.start_time = t->to_number<int64_t>();
    c.sample_rate = o.at("sample_rate").to_number<uint32_t>();
    c.channels = o.at("channels").to_number<uint16_t>();
    // Optional: a document without the key keeps the default of ClipInfo.
    if (const json::value* cut = o.if_contains("cut_short")) c.cut_short = cut->as_bool();
    return c;
  } catch (const std::exception& e) {
    return fail(AppError(fmt::format("not a clip document: {}", e.what())));
  }
}

}  // namespace

// Only the base name of the path is stored, so the sidecar stays valid when it and its audio file
// move together. State and reason are written only for a failed clip; parse_clip_sidecar takes
// their absence as saved.
std::string clip_sidecar_json(const ClipInfo& c) {
  json::object o = common_fields(c);
  o["file"] = base_name(c.path);
  json::array gaps;
  for (const Gap& g : c.gaps) {
    gaps.push_back(json::object{{"position", g.position},
                                {"samples", g.samples},
                                {"cause", gap_cause_label(g.cause)},
                                {"time", format_rfc3339_micros(g.time)}});
  }
  o["gaps"] = std::move(gaps);
  json::array marks;
  // Guards the division below against a channel count of zero.
  const uint64_t ch = c.channels == 0 ? 1 : c.channels;
  for (const Mark& m : c.marks) {
    // Positions count single samples on the ring's scale, frames count from the clip's start. With
    // start 1000, two channels and a mark at 1006, the frame is (1006 - 1000) / 2 = 3.
    json::object mo{{"id", m.id},
                    {"position", m.position},
                    {"frame", (m.position - c.start) / ch},
                    {"label", m.label}};
    if (m.time) {
      mo["time"] = format_rfc3339_micros(*m.time);
    } else {
      mo["time"] = nullptr;
    }
    marks.push_back(std::move(mo));
  }
  o["marks"] = std::move(marks);
  o["cut_short"] = c.cut_short;
  if (c.state == ClipState::Failed) {
    o["state"] = clip_state_word(c.state);
    o["reason"] = c.reason;
  }
  return json::serialize(o) + "\n";
}

// The directory comes from the caller because the document holds a bare file name: "/clips" and
// "a.wav" give "/clips/a.wav". Gaps are not read back, so the returned clip carries none from the
// document.
Result<ClipInfo> parse_clip_sidecar(std::string_view text, const std::string& dir) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return fail(AppError(fmt::format("not a clip document: {}", ec.message())));
  auto clip = read_common(v);
  if (!clip) return clip;
  try {
    const std::string file(v.as_object().at("file").as_string());
    // A slash would let the name lead out of dir, so only a plain, non-empty name is accepted.
    if (file.empty() || file.find('/') != std::string::npos) {
      return fail(AppError("not a clip document: a bad file name"));
    }
    clip->path = dir + "/" + file;
    for (const json::value& m : v.as_object().at("marks").as_array()) {
      const json::object& mo = m.as_object();
      Mark mark;
      mark.id = mo.at("id").to_number<uint64_t>();
      mark.position = mo.at("position").to_number<uint64_t>();
      mark.label = std::string(mo.at("label").as_string());
      if (mo.at("time").is_string()) {
        // Time text that does not parse leaves the mark without a time instead of rejecting the
        // whole document. The text has microseconds, so finer digits do not survive a round trip.
        if (auto t = parse_time_point(std::string_view(mo.at("time").as_string()))) mark.time = *t;
      }
      clip->marks.push_back(std::move(mark));
    }
    clip->state = ClipState::Saved;
    // A failed clip must also bring its reason; at() throws if the key is absent, and the document
    // is rejected.
    if (const json::value* state = v.as_object().if_contains("state");
        state != nullptr && state->as_string() == clip_state_word(ClipState::Failed)) {
      clip->state = ClipState::Failed;
      clip->reason = std::string(v.as_object().at("reason").as_string());
    }
  } catch (const std::exception& e) {
    return fail(AppError(fmt::format("not a clip document: {}", e.what())));
  }
  return clip;
}

std::string pending_clips_path(const std::string& ring_path) { return ring_path + ".clips"; }

// Here the full path is stored, since parse_pending_clips is given no directory to join it to.
// Marks, gaps and state are not part of an entry.
std::string pending_clips_json(std::span<const ClipInfo> clips) {
  json::array list;
  for (const ClipInfo& c : clips) {
    json::object o = common_fields(c);
    o["path"] = c.path;
    o["cut_short"] = c.cut_short;
    list.push_back(std::move(o));
  }
  return json::serialize(list) + "\n";
}

// One bad entry fails the whole list, so a caller never gets part of it. An empty array is a valid
// list of no clips.
Result<std::vector<ClipInfo>> parse_pending_clips(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return fail(AppError("not a list of pending clips"));
  std::vector<ClipInfo> clips;
  for (const json::value& entry : v.as_array()) {
    auto clip = read_common(entry);
    if (!clip) return fail(std::move(clip).error());
    // read_common has succeeded, so the entry is known to be an object and as_object() cannot
    // throw here, outside any try block. if_string() gives null for another kind, which puts a
    // mistyped path under the same error as a missing one.
    const json::string* path =
        entry.as_object().if_contains("path") ? entry.as_object().at("path").if_string() : nullptr;
    if (path == nullptr || path->empty()) return fail(AppError("a pending clip without a path"));
    clip->path = std::string(*path);
    clips.push_back(std::move(*clip));
  }
  return clips;
}

// Each step runs only if the one before it succeeded, so done holds the first error and a short
// write is never committed.
Status write_text_file(const std::string& path, std::string_view text) {
  FileReplacement out(path);
  OsStatus done = out.open();
  if (done.ok()) done = out.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (done.ok()) done = out.commit();
  if (!done.ok()) {
    return fail(AppError::from_errno(done.error())
                    .context(fmt::format("failed to write {}", lossy_utf8(path))));
  }
  return {};
}

// Like write_text_file, but the mode becomes 0600 before the first byte is written and before the
// commit, so the text never sits under the final name with wider permissions.
Status write_private_text_file(const std::string& path, std::string_view text) {
  FileReplacement out(path);
  OsStatus done = out.open();
  // Only a new file of our own is narrowed: a FIFO or device written in
  // place keeps its mode.
  if (done.ok() && !out.temp_path().empty() && ::fchmod(out.fd(), 0600) != 0) done = fail(errno);
  if (done.ok()) done = out.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (done.ok()) done = out.commit();
  if (!done.ok()) {
    return fail(AppError::from_errno(done.error())
                    .context(fmt::format("failed to write {}", lossy_utf8(path))));
  }
  return {};
}

// A file that does not exist is a success holding no string, while an empty file gives an empty
// string; callers can tell the two apart. Other open errors are failures.
Result<std::optional<std::string>> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(
        AppError::from_errno(errno).context(fmt::format("failed to read {}", lossy_utf8(path))));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data arrives is no error; the read is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(
          AppError::from_errno(err).context(fmt::format("failed to read {}", lossy_utf8(path))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace auralith
