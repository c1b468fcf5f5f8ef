// The subtitle tools' port over the real subtitle service (scripted backend, real media library).
#include "capabilities/assistant/tools/speech/subtitle_service_port.h"

#include <gtest/gtest.h>

#include "tests/support/subtitle_service_fixture.h"

namespace cdl::assistant {
namespace {

using test::SubtitleServiceTest;

// Returns the error code of a refused call. A call that succeeds gives "none", so a comparison
// with an expected code fails instead of passing unnoticed; other exception types escape to the
// test framework.
std::string portCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const SubtitleToolError& e) {
    return e.code().toStdString();
  }
  return "none";
}

}  // namespace

TEST_F(SubtitleServiceTest, TheAssistantsPortRunsPublishesAndSaves) {
  open();
  SubtitleServicePort port(*service);
  EXPECT_TRUE(port.processingAvailable());
  QStringList ids;
  // Joins each pair as "id=language", so "platform=" shows an empty language.
  for (const SpeechBackendInfo& backend : port.backends())
    ids << backend.id + "=" + backend.language;
  EXPECT_EQ(ids, QStringList({"platform=", "embedded="}));
  EXPECT_EQ(port.defaultBackendId(), "platform");
  const ResourceRef ref = film("speech.mkv");
  const QList<SubtitleAudioTrack> tracks = test::run(port.inspect(ref));
  ASSERT_EQ(tracks.size(), 1);
  // The only track sits at position 0 but has index 1, so the index is not a list position.
  EXPECT_EQ(tracks[0].index, 1);

  QStringList changed;
  const std::function<void()> unsubscribe =
      port.subscribe([&](const QString& id) { changed << id; });
  SubtitleToolRequest request;
  request.ref = ref;
  request.name = QStringLiteral("Lantern Bay.mkv");
  request.endMs = 8000;
  request.backendId = QStringLiteral("embedded");
  request.writeSubtitle = true;
  const OrderedJson started = test::run(port.start(request));
  const QString id = QString::fromStdString(started.value("task_id", std::string()));
  ASSERT_FALSE(id.isEmpty());
  // start() returns before the run has ended, so the test polls the same task() call the tools
  // use.
  ASSERT_TRUE(test::waitUntil(
      [&] { return port.task(id)->value("status", std::string()) == "succeeded"; }));
  EXPECT_TRUE(changed.contains(id));
  const OrderedJson done = *port.task(id);
  // An assistant run publishes its transcript and, asked to, an SRT file.
  ASSERT_TRUE(done.contains("transcript_artifact_ref"));
  ASSERT_TRUE(done.contains("subtitle_artifact_ref"));
  const QString srt = QString::fromStdString(done["subtitle_artifact_ref"].get<std::string>());
  EXPECT_EQ(writes.queryText("SELECT name FROM media_artifacts WHERE id=?", srt),
            "Lantern Bay.mkv.en.asr.srt");
  const OrderedJson page = test::run(media->subtitleText(srt, 0));
  // The first cue runs from 500 ms to 2500 ms.
  EXPECT_TRUE(QString::fromStdString(page["text"].get<std::string>())
                  .startsWith("1\n00:00:00,500 --> 00:00:02,500\n"));
  EXPECT_EQ(column(id, "caller"), "ai");

  // Saves as VTT although the run itself wrote SRT: the format is chosen for each save.
  const OrderedJson saved = test::run(port.save(id, QStringLiteral("vtt")));
  EXPECT_EQ(saved["format"], "vtt");
  EXPECT_EQ((*port.task(id))["saved"], true);
  unsubscribe();

  // The rest of the request is the one that just succeeded, so only the range can cause the
  // refusal.
  request.endMs = 0;
  EXPECT_EQ(portCode([&] { test::run(port.start(request)); }), "invalid_range");
  // No task has this id, and the service's code must arrive unchanged through the port.
  EXPECT_EQ(portCode([&] { test::run(port.cancel("subtitle-000000000000")); }), "not_found");
  EXPECT_EQ(portCode([&] { test::run(port.save("subtitle-000000000000", "srt")); }), "not_found");
}

}  // namespace cdl::assistant
