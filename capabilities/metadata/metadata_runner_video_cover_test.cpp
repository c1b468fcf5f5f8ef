// The queue runner with the real media library: a film that TMDB does not know gets a frame of
// its own video as its cover, cached as WebP, and leaves no temporary folder behind.
#include <gtest/gtest.h>

#include <QDirIterator>

#include "capabilities/artwork/artwork_media.h"
#include "packages/media_binding/media_processor.h"
#include "tests/support/metadata_runner_fixture.h"

namespace cdl {
namespace {

using RunnerVideoCoverTest = test::MetadataRunnerTest;

TEST_F(RunnerVideoCoverTest, AnUnknownFilmIsCoveredByItsOwnFrameAsWebp) {
  MediaProcessor processor(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  ASSERT_TRUE(processor.available());
  processor.setPollInterval(std::chrono::milliseconds(20));
  const QString temporary = dir_.path() + "/tmp";
  QDir().mkpath(temporary);
  // Qt takes its temporary path from TMPDIR on Unix, so this must be set before the batch runs for
  // the leftover check at the end to look in the right folder.
  qputenv("TMPDIR", temporary.toUtf8());
  QDir().mkpath(media());
  QByteArray log;
  // A generated test pattern stands in for a film: 60 seconds at 25 frames per second give 1500
  // real frames to decode. The file must exist before the scan, which is what puts it in the
  // queue.
  ASSERT_EQ(test::runProgram("ffmpeg",
                             {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                              "-i", "testsrc2=size=320x240:rate=25:duration=60", "-c:v", "libx264",
                              "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                              media() + "/Nothing Like It 2001.mkv"},
                             &log),
            0)
      << log.toStdString();
  scanSource(localSource());
  MetadataQueueRunnerOptions options = runnerOptions();
  // Replaces the fixture's artwork media with one working through the real processor, so the cover
  // comes from decoding the file.
  options.artwork.media = libraryArtworkMediaOver(&processor);
  makeRunner(std::move(options));
  drain(true);

  const auto nothing = row("Nothing Like It 2001.mkv");
  EXPECT_EQ(nothing.state, "unmatched");
  const auto cover = library_->repository().metadata().selectedArtwork(nothing.mediaId);
  ASSERT_TRUE(cover.has_value());
  EXPECT_TRUE(cover->id.startsWith("video-cover-one-fifth:")) << cover->id.toStdString();
  QStringList webp;
  QDirIterator files(dir_.path() + "/cache", QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    // A WebP file starts with "RIFF", a four-byte size and then "WEBP" at offset 8, so the content
    // decides, not the file name. A file shorter than 12 bytes simply does not match.
    QFile file(files.next());
    if (file.open(QIODevice::ReadOnly) && file.read(12).mid(8, 4) == "WEBP") webp << file.fileName();
  }
  EXPECT_EQ(webp.size(), 1) << webp.join(", ").toStdString();
  EXPECT_TRUE(QDir(temporary).entryList({"cdl_cover_*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
  qunsetenv("TMPDIR");
}

}  // namespace
}  // namespace cdl
