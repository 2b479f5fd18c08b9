/*
 * Checks how a path below an event folder is sorted into media, variant playlist, event index or
 * other. The table gives paths relative to one fixed event folder, and a separate test covers
 * paths that are not below it. The files are not created, so the result rests on the path text.
 */
#include "pkg/transfer/event_files.h"

#include <gtest/gtest.h>

namespace segmill::transfer {
namespace {

struct ClassifyCase {
  // Becomes the test name suffix, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  std::string path;  // below /data/ev
  EventFile want;
};

class ClassifyEventFileTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyEventFileTest, OnePredicateForWatcherAndScans) {
  EXPECT_EQ(ClassifyEventFile("/data/ev", "/data/ev/" + GetParam().path), GetParam().want);
}

// Media is chosen by the final extension in either case, so "seg_1.ts.part" does not count.
// Playlists depend on depth: recording.m3u8 must sit exactly one folder down and index.m3u8 at the
// top. A leading dot makes a name other, which keeps temporary files out and also rules out
// ".m4s", a bare extension.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyEventFileTest,
    ::testing::Values(
        ClassifyCase{"Segment", "720p/seg_1.ts", EventFile::kMedia},
        ClassifyCase{"SegmentAnyCase", "720p/SEG_1.TS", EventFile::kMedia},
        ClassifyCase{"SegmentAtTheTop", "seg_1.ts", EventFile::kMedia},
        ClassifyCase{"HiddenTemporarySegment", "720p/.seg_1.ts.part-1-1", EventFile::kOther},
        ClassifyCase{"HiddenSegmentName", "720p/.seg_1.ts", EventFile::kOther},
        ClassifyCase{"VariantPlaylist", "720p/recording.m3u8", EventFile::kVariantPlaylist},
        ClassifyCase{"PlaylistTemporary", "720p/.recording.m3u8.tmp", EventFile::kOther},
        ClassifyCase{"PlaylistTooDeep", "720p/old/recording.m3u8", EventFile::kOther},
        ClassifyCase{"PlaylistAtTheTop", "recording.m3u8", EventFile::kOther},
        ClassifyCase{"EventIndex", "index.m3u8", EventFile::kEventIndex},
        ClassifyCase{"IndexTemporary", ".index.m3u8.tmp", EventFile::kOther},
        ClassifyCase{"IndexInAVariantFolder", "720p/index.m3u8", EventFile::kOther},
        ClassifyCase{"OtherFile", "720p/notes.txt", EventFile::kOther},
        ClassifyCase{"FragmentedMp4Segment", "720p/seg_1.m4s", EventFile::kMedia},
        ClassifyCase{"InitSection", "720p/init_0.mp4", EventFile::kMedia},
        ClassifyCase{"CmafVideo", "720p/seg_1.CMFV", EventFile::kMedia},
        ClassifyCase{"AudioRendition", "audio_en/seg_1.m4a", EventFile::kMedia},
        ClassifyCase{"PackedAudio", "audio_en/seg_1.aac", EventFile::kMedia},
        ClassifyCase{"Subtitles", "subs_en/seg_1.vtt", EventFile::kMedia},
        ClassifyCase{"HiddenInitSection", "720p/.init_0.mp4.tmp", EventFile::kOther},
        ClassifyCase{"ExtensionOnly", "720p/.m4s", EventFile::kOther},
        ClassifyCase{"NoExtension", "720p/segment_5", EventFile::kOther},
        ClassifyCase{"ExtensionInTheMiddle", "720p/seg_1.ts.part", EventFile::kOther},
        ClassifyCase{"KeyFile", "720p/key.bin", EventFile::kOther}),
    [](const auto& info) { return info.param.name; });

TEST(ClassifyEventFileTest, NothingOutsideTheEventFolder) {
  // A media name is not enough; the path must lie below the event folder, and the folder itself
  // does not count.
  EXPECT_EQ(ClassifyEventFile("/data/ev", "/data/other/720p/seg_1.ts"), EventFile::kOther);
  EXPECT_EQ(ClassifyEventFile("/data/ev", "/data/ev"), EventFile::kOther);
}

}  // namespace
}  // namespace segmill::transfer
