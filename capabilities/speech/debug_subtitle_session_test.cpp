// A debug session over the real subtitle service, media processing and media library (the
// speech backend is scripted): what it takes over, what its close leaves.
#include "capabilities/speech/debug_subtitle_session.h"

#include <gtest/gtest.h>

#include <QFile>

#include "tests/support/qt_printers.h"
#include "tests/support/subtitle_service_fixture.h"

namespace cdl {
namespace {

using test::SubtitleServiceTest;

TEST_F(SubtitleServiceTest, ADebugSessionCleansUpOnlyItsOwnRunsAndKeepsWhatWasSaved) {
  open();
  const ResourceRef ref = film("speech.mkv");
  auto host = std::make_shared<ServiceSubtitleDebugHost>(service.get());
  auto session = std::make_unique<DebugSubtitleSession>(host, ref);

  // The assistant asked first; the page's identical request shares that run but does not own it.
  SubtitleRequest theirs = request(ref, 0, 4000);
  theirs.caller = SubtitleCaller::ai;
  const std::shared_ptr<SubtitleRun> assistant = service->start(theirs);
  EXPECT_EQ(session->start(request(ref, 0, 4000)), assistant);
  EXPECT_TRUE(session->taskIds().isEmpty());

  const std::shared_ptr<SubtitleRun> kept = session->start(request(ref, 0, 8000));
  ASSERT_EQ(finish(kept).status, SubtitleRunStatus::succeeded)
      << kept->state().error.value_or("-").toStdString();
  const OrderedJson saved = test::run(session->save(kept->taskId(), SubtitleFormat::srt));
  EXPECT_EQ(saved["partial"], true);
  const QString workFile = column(kept->taskId(), "transcript_path").value_or("");
  ASSERT_TRUE(QFile::exists(workFile));
  ASSERT_TRUE(column(kept->taskId(), "audio_artifact_id").has_value());

  // A run still going when the page closes.
  const std::shared_ptr<SubtitleRun> left = session->start(request(ref, 2000, 10000));
  EXPECT_EQ(session->taskIds(), (QStringList{kept->taskId(), left->taskId()}));
  QCoro::Task<void> closing = session->close();
  session.reset();  // the page is gone; the close goes on
  test::run(std::move(closing));

  EXPECT_EQ(left->state().status, SubtitleRunStatus::cancelled);
  for (const QString& id : {kept->taskId(), left->taskId()}) {
    EXPECT_FALSE(column(id, "transcript_path").has_value()) << id.toStdString();
    EXPECT_FALSE(column(id, "audio_artifact_id").has_value()) << id.toStdString();
  }
  EXPECT_FALSE(QFile::exists(workFile));
  // The saved subtitle and its binding stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM subtitle_bindings"), 1);
  const QString subtitle =
      writes.queryText("SELECT path FROM media_artifacts WHERE kind='subtitle'").value_or("");
  EXPECT_TRUE(QFile::exists(subtitle)) << subtitle.toStdString();
  // The assistant's run was neither cancelled nor discarded.
  ASSERT_EQ(finish(assistant).status, SubtitleRunStatus::succeeded);
  EXPECT_TRUE(column(assistant->taskId(), "transcript_path").has_value());
}

}  // namespace
}  // namespace cdl
