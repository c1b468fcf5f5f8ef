// Start-up recovery of the subtitle service over seeded rows and files.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "capabilities/speech/remote_asr_test_support.h"
#include "core/async/detach.h"
#include "tests/support/fake_asr_servers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/subtitle_service_fixture.h"

namespace cdl {
namespace {

using test::SubtitleServiceTest;

// A root that answers only when the test opens the gate: a slow recovery.
QCoro::Task<std::optional<QString>> recoveryRootAfter(QString root, QFuture<void> gate) {
  // Both parameters are taken by value, so they stay in the coroutine's frame while it is
  // suspended on the gate.
  FutureSettled opened(gate);  // g++ 12: see docs/ARCHITECTURE.md
  co_await opened;
  co_return root;
}

// Seeds task rows, artifact rows and files straight into the storage, past the service, so that
// recover() meets them as the leftovers of an earlier run.
class SubtitleRecoveryTest : public SubtitleServiceTest {
 protected:
  // Omitted transcript and audio become NULL, which keeps a row out of the debug clean-up. Every
  // seeded row covers 0 to 5000 ms and carries the same created time, so recovery's ORDER BY
  // created gives no order among them.
  void seedTask(const QString& id, const QString& state, const QString& caller = "ai",
                const std::optional<QString>& transcript = std::nullopt,
                const std::optional<QString>& audio = std::nullopt, int owned = 0) {
    writes.execute(
        "INSERT INTO transcription_tasks(id,caller,transcribe,resource_source,resource_item,"
        "resource_name,range_start_ms,range_end_ms,state,stage,transcript_path,"
        "audio_artifact_id,audio_owned,created,updated) "
        "VALUES (?,?,1,'@local','/film.mkv','film.mkv',0,5000,?,'extracting',?,?,?,1,1)",
        id, caller, state, transcript, audio, owned);
  }
  // The fixed kind and task id do not matter to the sweep of "saved", which compares paths alone;
  // a subtitle file is therefore registered here as 'audio' too.
  void artifact(const QString& id, const QString& path) {
    writes.execute(
        "INSERT INTO media_artifacts(id,task_id,kind,path,name,bytes,created) "
        "VALUES (?,'t','audio',?,'n',1,1)",
        id, path);
  }
  QString touch(const QString& path, int ageDays = 0) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    // Flushed before the time is set, because buffered data written at close would bring the
    // modification time back to now.
    file.flush();
    if (ageDays) {
      EXPECT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-ageDays),
                                   QFileDevice::FileModificationTime));
    }
    file.close();
    return path;
  }
};

}  // namespace

TEST_F(SubtitleRecoveryTest, SettlesRowsAndTidiesSavedAndChunkFiles) {
  // The first two rows are in the states recovery treats as cut off; the third is finished and
  // must come through untouched.
  seedTask("subtitle-aaaaaaaaaaa1", "running");
  seedTask("subtitle-aaaaaaaaaaa2", "cancelling");
  seedTask("subtitle-aaaaaaaaaaa3", "succeeded");
  // A debug run's leftovers: its work transcript and the audio it extracted.
  const QString work = touch(subtitlesRoot + "/work/subtitle-aaaaaaaaaaa4.transcript.json");
  const QString audio = touch(dir_.filePath("media_processing/artifacts/task-x.wav"));
  artifact("artifact-audio", audio);
  // The row refers to both files, and no other row shares the audio, so discard() may delete the
  // artifact as well as the transcript.
  seedTask("subtitle-aaaaaaaaaaa4", "succeeded", "debug", work, "artifact-audio", 1);
  const QString named = touch(subtitlesRoot + "/saved/binding-000000000001.srt");
  artifact("artifact-named", named);
  const QString unnamed = touch(subtitlesRoot + "/saved/binding-000000000002.srt");
  // Its final name is registered, yet the file must go: the suffix alone decides.
  const QString part = touch(subtitlesRoot + "/saved/binding-000000000001.srt.part");
  // The sweep lists files directly in "saved" and does not descend, so a sub-folder's content
  // stays although no row names it.
  touch(subtitlesRoot + "/saved/folder/kept.txt");
  // 29 and 31 days lie on either side of the 30-day limit for chunk files.
  const QString fresh = touch(subtitlesRoot + "/chunks/fresh.json", 29);
  const QString stale = touch(subtitlesRoot + "/chunks/stale.json", 31);
  // Just written, so only its suffix can get it deleted.
  const QString chunkPart = touch(subtitlesRoot + "/chunks/fresh.json.subtitle-x.part");
  open();
  // Connected before recover() runs, so that a change announced during recovery is recorded.
  QStringList changed;
  QObject::connect(&service->changes(), &SubtitleChanges::changed, &service->changes(),
                   [&](const QString& id) { changed << id; });
  test::run(service->recover());
  EXPECT_FALSE(service->recovering());

  for (const char* id : {"subtitle-aaaaaaaaaaa1", "subtitle-aaaaaaaaaaa2"}) {
    EXPECT_EQ(column(id, "state"), "interrupted") << id;
    EXPECT_EQ(column(id, "error"), "interrupted") << id;
    EXPECT_EQ((*service->task(id))["status"], "interrupted");
  }
  EXPECT_EQ(column("subtitle-aaaaaaaaaaa3", "state"), "succeeded");
  EXPECT_EQ(column("subtitle-aaaaaaaaaaa3", "error"), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(work));
  EXPECT_FALSE(QFileInfo::exists(audio));
  EXPECT_EQ(column("subtitle-aaaaaaaaaaa4", "transcript_path"), std::nullopt);
  EXPECT_EQ(column("subtitle-aaaaaaaaaaa4", "audio_artifact_id"), std::nullopt);
  // Just one signal: the debug row is cleared through update(), while the two interrupted rows are
  // changed by a single statement through write(), which announces nothing.
  EXPECT_EQ(changed, QStringList{"subtitle-aaaaaaaaaaa4"});
  EXPECT_TRUE(QFileInfo::exists(named));
  EXPECT_FALSE(QFileInfo::exists(unnamed));
  EXPECT_FALSE(QFileInfo::exists(part));
  EXPECT_TRUE(QFileInfo::exists(subtitlesRoot + "/saved/folder/kept.txt"));
  EXPECT_TRUE(QFileInfo::exists(fresh));
  EXPECT_FALSE(QFileInfo::exists(stale));
  EXPECT_FALSE(QFileInfo::exists(chunkPart));
}

// An empty root makes recover() skip both folders. The row update still happens because it comes
// before the root is asked for.
TEST_F(SubtitleRecoveryTest, WithoutAStorageRootOnlyRowsAreSettled) {
  seedTask("subtitle-bbbbbbbbbbb1", "running");
  const QString unnamed = touch(subtitlesRoot + "/saved/binding-000000000002.srt");
  open(nullptr, [] { return rootIs(QString()); });
  test::run(service->recover());
  EXPECT_EQ(column("subtitle-bbbbbbbbbbb1", "state"), "interrupted");
  EXPECT_TRUE(QFileInfo::exists(unnamed));
}

// Three rows share one remote job but differ in backend and clean-up state, so the request counts
// show which rows led to a call.
TEST_F(SubtitleRecoveryTest, RemoteJobsLeftBehindAreDeletedAtStart) {
  ASSERT_TRUE(test::trustedAsrCa().error().isEmpty());
  test::FakeAsrJobServer jobs(test::trustedAsrCa());
  ASSERT_TRUE(jobs.listen());
  const QString job = jobs.seedJob(QStringLiteral("key"), QStringLiteral("running")).id;
  AsrBackendConfig config;
  config.kind = QStringLiteral("http");
  config.protocol = QStringLiteral("cinderlux");
  config.name = QStringLiteral("Service");
  config.url = jobs.url();
  config.modelId = QStringLiteral("whisper-large-v3");
  const QString backend = registry->save(config).id;
  // Seeds a failed task, then adds the remote columns that seedTask() leaves out; a nullopt
  // clean-up means that none was recorded yet.
  auto remote = [&](const QString& id, const QString& backendId,
                    const std::optional<QString>& cleanup) {
    seedTask(id, "failed");
    writes.execute(
        "UPDATE transcription_tasks SET backend_id=?,remote_job_id=?,remote_cleanup=? WHERE id=?",
        backendId, job, cleanup, id);
  };
  remote("subtitle-ccccccccccc1", backend, std::nullopt);
  remote("subtitle-ccccccccccc2", "asr-0000000000", std::nullopt);  // removed since
  // Already cleaned up, so the query in recover() must not select it.
  remote("subtitle-ccccccccccc3", backend, QStringLiteral("done"));
  open();
  service->setBackendFactory({});  // the registry's own backends
  test::run(service->recover());
  // recover() only detaches the remote clean-up and can return before the server has answered, so
  // the result has to be waited for.
  ASSERT_TRUE(test::waitUntil([&] {
    return column("subtitle-ccccccccccc1", "remote_cleanup") == "done" &&
           column("subtitle-ccccccccccc2", "remote_cleanup") == "pending";
  }));
  // One delete and one cancel in total: the row without a known backend and the row marked "done"
  // sent nothing.
  EXPECT_EQ(jobs.count("DELETE", "/v1/transcription-jobs/" + job), 1);
  EXPECT_EQ(jobs.count("POST", "/v1/transcription-jobs/" + job + "/cancel"), 1);
  EXPECT_EQ(column("subtitle-ccccccccccc3", "remote_cleanup"), "done");
}

TEST_F(SubtitleRecoveryTest, StartsAndSavesWaitForRecovery) {
  auto gate = std::make_shared<test::Gate>();
  // Read each time the service asks for the root, so the first run gets it at once and only the
  // later recovery is held up.
  auto gated = std::make_shared<bool>(false);
  const QString r = subtitlesRoot;
  QFuture<void> opened = gate->promise->future();
  open(nullptr, [r, opened, gated] { return *gated ? recoveryRootAfter(r, opened) : rootIs(r); });
  // A finished assistant run to save (recovery discards debug runs), made before the slow
  // recovery starts; it publishes its transcript.
  SubtitleRequest assistant = request(film("speech.mkv"), 0, 6000);
  assistant.caller = SubtitleCaller::ai;
  const SubtitleRunState done = finish(service->start(assistant));
  ASSERT_EQ(done.status, SubtitleRunStatus::succeeded) << done.error.value_or("-").toStdString();

  *gated = true;
  bool recovered = false;
  auto recovering = [](SubtitleGenerationService* s, bool* flag) -> QCoro::Task<void> {
    QCoro::Task<void> running = s->recover();
    co_await std::move(running);
    *flag = true;
  };
  detach(recovering(service.get(), &recovered), "recovery");
  // From here the recovery has raised its counter and cannot get past the root question until the
  // gate opens.
  ASSERT_TRUE(test::waitUntil([&] { return service->recovering(); }));
  // start() hands back the run at once; the work behind it is what waits.
  const std::shared_ptr<SubtitleRun> run = service->start(request(film("speech.mkv"), 0, 7000));
  bool saved = false;
  auto saving = [](SubtitleGenerationService* s, QString id, bool* flag) -> QCoro::Task<void> {
    QCoro::Task<OrderedJson> running = s->save(id, SubtitleFormat::srt);
    co_await std::move(running);
    *flag = true;
  };
  detach(saving(service.get(), done.taskId, &saved), "save");
  // Both wait (the writer is inline, so neither would have to): no row for the new run, no new
  // file in "saved".
  EXPECT_FALSE(service->task(run->taskId()));
  EXPECT_FALSE(saved);
  // The one file is the transcript that the assistant run published before the recovery.
  EXPECT_EQ(QDir(subtitlesRoot + "/saved").entryList(QDir::Files).size(), 1);
  // Lets the recovery finish its sweep, which in turn lets go of the waiting run and save.
  gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return recovered && saved; }));
  const SubtitleRunState later = finish(run);
  EXPECT_EQ(later.status, SubtitleRunStatus::succeeded) << later.error.value_or("-").toStdString();
  // The published transcript survived the sweep because a row names it, and save() added a
  // subtitle and a transcript: 1 + 2 = 3.
  EXPECT_EQ(QDir(subtitlesRoot + "/saved").entryList(QDir::Files).size(), 3);
  // The finished row was not in a state that recovery marks as interrupted.
  EXPECT_EQ(column(done.taskId, "state"), "succeeded");
}

}  // namespace cdl
