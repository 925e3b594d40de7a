// The clip's sidecar and the pending list read back as they were written,
// labels of any text included; anything else is refused.

#include "clips/clip_document.h"

#include <gtest/gtest.h>

namespace auralith::testing {
namespace {

// A clip with awkward values: the label has quotes, markup, a control byte and a non-ASCII letter,
// and start_time is too large for a double to hold exactly. Its whole seconds, 1797331265, are the
// 2026-12-15 10:41:05 UTC in the file name.
ClipInfo a_clip() {
  ClipInfo c;
  c.id = 7;
  c.cause = ClipCause::Signal;
  c.label = "door \"<b>\" \x01 é";
  c.start = 4000;
  c.samples = 16000;
  c.start_time = 1'797'331'265'123'456'789;
  c.path = "/clips/20261215T104105Z-door.flac";
  c.sample_rate = 8000;
  c.channels = 2;
  c.marks = {Mark{3, 4010, std::nullopt, "m"}};
  c.gaps = {Gap{5000, 200, GapCause::Overrun, 1'797'331'265'000'000'000}};
  c.cut_short = true;
  return c;
}

TEST(ClipDocument, TheSidecarReadsBack) {
  const ClipInfo c = a_clip();
  const std::string text = clip_sidecar_json(c);
  // The sidecar holds the bare file name; the folder given to the parser makes it the full path
  // again.
  EXPECT_NE(text.find(R"("file":"20261215T104105Z-door.flac")"), std::string::npos) << text;
  // The mark's frame counts from the clip's start: (4010 - 4000) samples / 2 channels = 5.
  EXPECT_NE(text.find(R"("frame":5)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cause":"overrun")"), std::string::npos) << text;
  auto back = parse_clip_sidecar(text, "/clips");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, c.id);
  EXPECT_EQ(back->cause, c.cause);
  EXPECT_EQ(back->label, c.label);
  EXPECT_EQ(back->start, c.start);
  EXPECT_EQ(back->samples, c.samples);
  EXPECT_EQ(back->start_time, c.start_time);
  EXPECT_EQ(back->path, c.path);
  EXPECT_EQ(back->marks, c.marks);
  EXPECT_TRUE(back->cut_short);
  // a_clip() sets no state and the text carries none, so a missing state must read back as Saved.
  EXPECT_EQ(back->state, ClipState::Saved);
}

TEST(ClipDocument, AFailedClipsSidecarReadsBackWithItsReason) {
  ClipInfo c = a_clip();
  c.state = ClipState::Failed;
  c.reason = "failed to spool a clip: No space left on device";
  const std::string text = clip_sidecar_json(c);
  EXPECT_NE(text.find(R"("state":"failed")"), std::string::npos) << text;
  auto back = parse_clip_sidecar(text, "/clips");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->state, ClipState::Failed);
  EXPECT_EQ(back->reason, c.reason);
  EXPECT_EQ(back->path, c.path);
  // A saved clip's sidecar says neither.
  EXPECT_EQ(clip_sidecar_json(a_clip()).find("\"state\""), std::string::npos);
}

TEST(ClipDocument, ThePendingListReadsBack) {
  const ClipInfo c = a_clip();
  // The same clip twice: duplicates are kept, and checking the second entry shows that the reader
  // gets past the first.
  auto back = parse_pending_clips(pending_clips_json(std::vector<ClipInfo>{c, c}));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].path, c.path);
  EXPECT_EQ((*back)[1].label, c.label);
  EXPECT_EQ((*back)[1].start_time, c.start_time);
  EXPECT_TRUE((*back)[1].cut_short);
}

// Covers empty and cut-off text, an array where an object belongs, missing fields and a negative
// id.
TEST(ClipDocument, OtherTextIsRefused) {
  for (const char* text :
       {"", "{", "[]", R"({"id":1})", R"({"id":-1,"label":"","cause":"api"})", R"([{"id":1}])"}) {
    EXPECT_FALSE(parse_clip_sidecar(text, "/d")) << text;
  }
  // A file name must stay inside the folder.
  std::string escaping = clip_sidecar_json(a_clip());
  // The replaced name is 26 characters long, 16 for the time and 10 for "-door.flac", so the rest
  // of the JSON stays intact and only the path can cause the refusal.
  escaping.replace(escaping.find("20261215T104105Z-door.flac"), 26, "../../etc/passwd");
  EXPECT_FALSE(parse_clip_sidecar(escaping, "/d"));
  // One incomplete entry refuses the whole list, and an object is no substitute for the array.
  EXPECT_FALSE(parse_pending_clips(R"([{"id":1}])"));
  EXPECT_FALSE(parse_pending_clips("{}"));
}

}  // namespace
}  // namespace auralith::testing
