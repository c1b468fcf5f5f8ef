// Subtitle runs over the real media processing service and media library, on films with
// espeak-ng speech that the ffmpeg command line makes; the speech backend is scripted.
#include "capabilities/speech/subtitle_generation_service.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "capabilities/media_processing/season_skip_service.h"
#include "capabilities/speech/remote_asr_test_support.h"
#include "capabilities/subtitles/library_recognized_subtitles.h"
#include "tests/support/fake_asr_servers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/subtitle_service_fixture.h"

namespace cdl {
namespace {

using test::SubtitleServiceTest;

// Gives the code of the SubtitleException that the call throws, or "none" when it returns. Any
// other exception type passes through and ends the test. A coroutine method has to be wrapped in
// test::run inside the call, because its exception surfaces only where its task is awaited.
std::string serviceCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const SubtitleException& e) {
    return e.code().toStdString();
  }
  return "none";
}

// Milliseconds booked for a stage, or -1 when the map has no entry. A check for 0 or more
// therefore proves that the stage was booked, even if it took less than a millisecond.
int64_t speechMs(const SubtitleRunState& state, const char* stage) {
  return state.stageMs.value(QString::fromLatin1(stage), -1);
}

// Turns a plain pointer into the awaitable that the player's database provider has to return. The
// pointer is a parameter, so it is copied into the coroutine frame and doesn't depend on the
// lifetime of the calling lambda.
QCoro::Task<sql::Database*> subtitleReadsOf(sql::Database* db) { co_return db; }

}  // namespace

// The backend call and media task counts run on through the whole test, so each step builds on the
// one before. The first two runs leave one backend call, the whole-media run makes a second, and
// the copied film adds none. Reordering the steps changes the expected counts.
TEST_F(SubtitleServiceTest, RunsToAWorkTranscriptThenSharesRunsCachesAndReusesAudio) {
  open();
  const ResourceRef ref = film("speech.mkv");
  const SubtitleRequest asked = request(ref, 0, 8000);
  const std::shared_ptr<SubtitleRun> run = service->start(asked);
  // An identical request while the first runs is the same run.
  EXPECT_EQ(service->start(asked), run);
  // The signal carries only states emitted after this connection, so the list is checked for the
  // later stages alone. The preparing stage is checked through its booked time instead.
  QList<AsrStage> stages;
  QObject::connect(run.get(), &SubtitleRun::stateChanged, run.get(),
                   [&](const SubtitleRunState& s) {
                     // Progress within a stage also emits states, so a stage is recorded only when
                     // it differs from the last one.
                     if (stages.isEmpty() || stages.last() != s.stage) stages << s.stage;
                   });
  const SubtitleRunState done = finish(run);
  ASSERT_EQ(done.status, SubtitleRunStatus::succeeded) << done.error.value_or("-").toStdString();
  EXPECT_EQ(done.stage, AsrStage::formatting);
  EXPECT_GE(speechMs(done, "preparing"), 0);
  EXPECT_TRUE(stages.contains(AsrStage::extracting));
  EXPECT_TRUE(stages.contains(AsrStage::transcribing));
  EXPECT_GE(speechMs(done, "extracting"), 0);
  ASSERT_TRUE(done.audio);
  EXPECT_FALSE(done.audio->reused);
  // The extraction ends on the codec's frame after the range's end.
  EXPECT_NEAR(double(done.audio->durationMs), 8000, 100);
  ASSERT_EQ(speech->calls.size(), 1);
  // The backend is told the measured length of the audio, not the 8000 ms asked for. The file size
  // checked next follows from it: 16 samples of 2 bytes make 32 bytes a millisecond, so 8000 ms
  // with the 44-byte header come to 256044 bytes.
  EXPECT_EQ(speech->calls[0].durationMs, done.audio->durationMs);
  EXPECT_EQ(speech->calls[0].language, "auto");  // the on-device backend's configured language
  // 16 kHz mono 16-bit samples and a header.
  EXPECT_NEAR(speech->calls[0].wavBytes, 44 + done.audio->durationMs * 32, 200);
  // The digest the backend and the cache key get is the file's SHA-256.
  QFile wav(speech->calls[0].wavPath);
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  EXPECT_EQ(speech->calls[0].sha256,
            QString::fromLatin1(
                QCryptographicHash::hash(wav.readAll(), QCryptographicHash::Sha256).toHex()));
  ASSERT_TRUE(done.cues);
  EXPECT_EQ(done.cues->size(), 2u);

  const QString id = run->taskId();
  // A finished run is no longer registered. That is why the same request further down gets a new
  // task id instead of joining this run.
  EXPECT_TRUE(service->runs().isEmpty());
  const OrderedJson json = *service->task(id);
  EXPECT_EQ(json["status"], "succeeded");
  EXPECT_EQ(json["stage"], "formatting");
  EXPECT_EQ(json["range_start_ms"], 0);
  EXPECT_EQ(json["range_end_ms"], 8000);
  EXPECT_EQ(json["backend"], "embedded");
  EXPECT_EQ(json["model_id"], "scripted-model");
  EXPECT_EQ(json["language"], "en");
  EXPECT_EQ(json["transcript_available"], true);
  // On success the key is left out altogether, not set to null.
  EXPECT_FALSE(json.contains("error_code"));
  const QString work = subtitlesRoot + "/work/" + id + ".transcript.json";
  EXPECT_EQ(column(id, "transcript_path"), work);
  // Read back from the work file by task id, so these checks cover what was written to disk and
  // not just the state held in memory.
  const std::optional<Transcript> kept = service->transcript(id);
  ASSERT_TRUE(kept);
  // The reference is the source id and the resource id joined by a colon.
  EXPECT_EQ(kept->resourceRef, "@local:" + ref.id);
  EXPECT_EQ(kept->rangeEndMs, 8000);
  ASSERT_EQ(kept->segments.size(), 2u);
  EXPECT_EQ(kept->segments[0],
            (TranscriptSegment{500, 2500, "The lantern keeper climbs the stairs."}));
  EXPECT_EQ(kept->parameters["audio_preset"], "audio.speech.wav");
  // The task that extracted the audio is marked as its owner. The repeated run below takes the
  // same artifact and is marked 0.
  EXPECT_EQ(column(id, "audio_owned"), "1");
  const size_t extractions = media->tasks().size();
  EXPECT_EQ(extractions, 1u);

  // After it finished: a new run that extracts nothing and calls no backend.
  const std::shared_ptr<SubtitleRun> again = service->start(asked);
  EXPECT_NE(again->taskId(), id);
  const SubtitleRunState repeated = finish(again);
  ASSERT_EQ(repeated.status, SubtitleRunStatus::succeeded);
  ASSERT_TRUE(repeated.audio);
  EXPECT_TRUE(repeated.audio->reused);
  EXPECT_EQ(repeated.audio->artifactRef, done.audio->artifactRef);
  EXPECT_EQ(speech->calls.size(), 1);
  EXPECT_EQ(media->tasks().size(), extractions);
  EXPECT_EQ(column(again->taskId(), "audio_owned"), "0");
  // Both rows carry the same key, which is how the second run finds the first one's transcript
  // without asking the backend.
  EXPECT_EQ(column(again->taskId(), "cache_key"), column(id, "cache_key"));

  // A whole-media run, then the same audio as a range of another file: the cached transcript,
  // with this task's resource, range and whole-media flag.
  SubtitleRequest whole = request(ref, 0, std::nullopt);
  // With this flag the missing end is accepted; without it the same request would be refused as
  // "invalid_range".
  whole.wholeMedia = true;
  const SubtitleRunState wholeRun = finish(service->start(whole));
  ASSERT_EQ(wholeRun.status, SubtitleRunStatus::succeeded);
  ASSERT_TRUE(wholeRun.transcript);
  EXPECT_TRUE(wholeRun.transcript->wholeMedia);
  EXPECT_EQ(speech->calls.size(), 2);
  const ResourceRef copy = film("speech.mkv", "copy.mkv");
  // The end that the whole-media run settled on. Using it as an explicit end makes the second
  // request cover exactly the same audio, so the cached transcript can match although the resource
  // and the flag differ.
  const int64_t duration = wholeRun.transcript->rangeEndMs;
  const SubtitleRunState other = finish(service->start(request(copy, 0, duration)));
  ASSERT_EQ(other.status, SubtitleRunStatus::succeeded);
  EXPECT_EQ(speech->calls.size(), 2);
  ASSERT_TRUE(other.transcript);
  EXPECT_EQ(other.transcript->resourceRef, "@local:" + copy.id);
  EXPECT_FALSE(other.transcript->wholeMedia);
  EXPECT_EQ(other.transcript->rangeEndMs, duration);
  EXPECT_EQ(other.transcript->segments, wholeRun.transcript->segments);
  // Checks the work file as well as the state: the adjusted flag has to be stored, or a later save
  // would take the range for the whole film.
  EXPECT_FALSE(service->transcript(other.taskId)->wholeMedia);
}

// The registry's own self-hosted backend against the job protocol's fake: one upload, and the
// finished job is deleted on the service.
TEST_F(SubtitleServiceTest, ASelfHostedRunUploadsOnceAndDeletesItsJob) {
  ASSERT_TRUE(test::trustedAsrCa().error().isEmpty());
  test::FakeAsrJobServer jobs(test::trustedAsrCa());
  ASSERT_TRUE(jobs.listen());
  AsrBackendConfig config;
  config.kind = QStringLiteral("http");
  config.protocol = QStringLiteral("cinderlux");
  config.name = QStringLiteral("Service");
  config.url = jobs.url();
  config.modelId = QStringLiteral("whisper-large-v3");
  const QString backend = registry->save(config).id;
  // Consent is recorded under the id that the registry gave the configuration, so it can only
  // follow the save.
  registry->grantUploadConsent(backend);
  open();
  // An empty factory brings back the registry's own backends in place of the scripted one, so this
  // run really talks to the fake server.
  service->setBackendFactory({});
  // The range starts at 1000 ms so that a missing shift from audio time to media time would show:
  // an unshifted first segment could start before 1000.
  SubtitleRequest asked = request(film("speech.mkv"), 1000, 9000);
  asked.backendId = backend;
  const SubtitleRunState done = finish(service->start(asked));
  ASSERT_EQ(done.status, SubtitleRunStatus::succeeded) << done.error.value_or("-").toStdString();
  // This is the kind of the backend, not the registry id that the request named.
  EXPECT_EQ(done.backend, "http");
  ASSERT_TRUE(done.remoteJobId);
  EXPECT_EQ(jobs.uploads(), 1);
  ASSERT_TRUE(done.transcript);
  EXPECT_FALSE(done.transcript->segments.empty());
  EXPECT_GE(done.transcript->segments.front().startMs, 1000);  // moved to media time
  EXPECT_EQ(column(done.taskId, "remote_job_id"), *done.remoteJobId);
  // Deleting the remote job isn't part of the run, which can end first. The row is therefore
  // polled until the clean-up is marked done, and only then are the DELETE requests counted.
  ASSERT_TRUE(test::waitUntil([&] { return column(done.taskId, "remote_cleanup") == "done"; }));
  EXPECT_EQ(jobs.count("DELETE", "/v1/transcription-jobs/" + *done.remoteJobId), 1);
}

// Bad requests fail in two ways. What can be judged from the request alone makes start throw, and
// no run comes back. What depends on the probed media, such as its duration or its tracks, gives a
// run that ends as failed with a code.
TEST_F(SubtitleServiceTest, RefusesBadRequestsAndFailsRangesOutsideTheMedia) {
  open();
  const ResourceRef ref = film("speech.mkv");
  SubtitleRequest negative = request(ref, -1, 5000);
  SubtitleRequest noEnd = request(ref, 0, std::nullopt);
  // Start and end are equal: an empty range is refused just like one that runs backwards.
  SubtitleRequest backwards = request(ref, 5000, 5000);
  // Whole media excuses the missing end but not a negative start.
  SubtitleRequest wholeNegative = request(ref, -1, std::nullopt);
  wholeNegative.wholeMedia = true;
  SubtitleRequest unknown = request(ref, 0, 5000);
  unknown.backendId = QStringLiteral("asr-0000000000");
  EXPECT_EQ(serviceCode([&] { service->start(negative); }), "invalid_range");
  EXPECT_EQ(serviceCode([&] { service->start(noEnd); }), "invalid_range");
  EXPECT_EQ(serviceCode([&] { service->start(backwards); }), "invalid_range");
  EXPECT_EQ(serviceCode([&] { service->start(wholeNegative); }), "invalid_range");
  EXPECT_EQ(serviceCode([&] { service->start(unknown); }), "backend_not_configured");
  EXPECT_EQ(serviceCode([&] { service->cancel("subtitle-000000000000"); }), "not_found");

  const ResourceAudioInfo info = test::run(service->inspect(ref));
  ASSERT_TRUE(info.durationMs);
  EXPECT_NEAR(double(*info.durationMs), 12000, 100);
  ASSERT_EQ(info.tracks.size(), 1u);
  // The reference holds the track index and eight hex digits. Both have to match the probed track,
  // as the request with another suffix shows below.
  EXPECT_TRUE(
      QRegularExpression("^track:1:[0-9a-f]{8}$").match(info.tracks[0].trackRef).hasMatch());
  EXPECT_TRUE(info.tracks[0].primary);
  EXPECT_EQ(info.fingerprint.size(), 64);

  // Starts exactly at the duration, so no audio is left to extract. The start isn't negative and
  // the end lies after it, so start accepts the request and only the run, after probing, can
  // refuse it.
  const SubtitleRunState outside = finish(service->start(request(ref, *info.durationMs, 20000)));
  EXPECT_EQ(outside.status, SubtitleRunStatus::failed);
  EXPECT_EQ(outside.error, "range_outside_media");
  SubtitleRequest changed = request(ref, 0, 5000);
  // The index is that of the existing track but the suffix is not the one just probed. The run
  // fails instead of quietly recognising whatever now sits at that index.
  changed.audioTrackRef = QStringLiteral("track:1:00000000");
  EXPECT_EQ(finish(service->start(changed)).error, "audio_track_changed");
  // Both runs ended before extraction, so neither the backend nor the media service was given any
  // work.
  EXPECT_TRUE(speech->calls.isEmpty());
  EXPECT_TRUE(media->tasks().empty());
}

// An end past the media is cut, while a start past it is an error. Here 2000 to 60000 in a film of
// about 12000 ms becomes 2000 to 12000, which gives about 10000 ms of audio.
TEST_F(SubtitleServiceTest, ExtractionOnlyEndsAfterExtractingAndCutsTheEndToTheDuration) {
  open();
  SubtitleRequest audio = request(film("speech.mkv"), 2000, 60000);
  audio.transcribe = false;
  // Extraction alone needs no backend, so none is named, and the row's backend_id stays NULL.
  audio.backendId.reset();
  const SubtitleRunState done = finish(service->start(audio));
  ASSERT_EQ(done.status, SubtitleRunStatus::succeeded) << done.error.value_or("-").toStdString();
  // The run succeeds in the extracting stage. A caller can't take the formatting stage as the mark
  // of a finished run and has to look at the status.
  EXPECT_EQ(done.stage, AsrStage::extracting);
  ASSERT_TRUE(done.audio);
  EXPECT_NEAR(double(done.audio->durationMs), 10000, 100);
  EXPECT_EQ(done.audio->sampleRate, 16000);
  EXPECT_EQ(done.audio->channels, 1);
  EXPECT_FALSE(done.transcript);
  EXPECT_TRUE(speech->calls.isEmpty());
  EXPECT_EQ(column(done.taskId, "backend_id"), std::nullopt);
}

// There is no separate cache entry for a short range: the next identical request reads the first
// task's work file. Overwriting that file is therefore enough to change what the cache gives.
TEST_F(SubtitleServiceTest, OutOfOrderSegmentsFailTheRunAndAnUnreadableCacheIsIgnored) {
  open();
  const ResourceRef ref = film("speech.mkv");
  const SubtitleRunState first = finish(service->start(request(ref, 0, 8000)));
  ASSERT_EQ(first.status, SubtitleRunStatus::succeeded);
  // The cached transcript that the next identical request takes, its segments swapped.
  const QString path = *column(first.taskId, "transcript_path");
  Transcript cached = *service->transcript(first.taskId);
  // The file stays readable JSON and only the order is wrong, so it passes loading and has to be
  // caught by the validation of the transcript.
  std::swap(cached.segments[0], cached.segments[1]);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(QByteArray::fromStdString(cached.toJson().dump()));
  file.close();
  const SubtitleRunState second = finish(service->start(request(ref, 0, 8000)));
  EXPECT_EQ(second.status, SubtitleRunStatus::failed);
  EXPECT_EQ(second.error, "transcript_invalid:segment_order");
  EXPECT_EQ((*service->task(second.taskId))["error_code"], "transcript_invalid:segment_order");
  // Still one call: the bad transcript came from the cache, and the run failed instead of falling
  // back to the backend. Only a file that can't be read counts as a miss.
  EXPECT_EQ(speech->calls.size(), 1);

  // An unreadable cached transcript counts as none: the backend is asked again.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // Cut off in the middle of the object, so parsing fails.
  file.write("{\"segments\":");
  file.close();
  const SubtitleRunState third = finish(service->start(request(ref, 0, 8000)));
  EXPECT_EQ(third.status, SubtitleRunStatus::succeeded);
  EXPECT_EQ(speech->calls.size(), 2);

  // A backend failure ends the run with the backend's code.
  speech->failing = {3};
  // The third run stored a good transcript for this audio. With the old revision it would be taken
  // from the cache, the third backend call would never happen, and the failure set for it would
  // not show.
  speech->modelRevision = QStringLiteral("rev-2");  // a new cache key
  const SubtitleRunState failed = finish(service->start(request(ref, 0, 8000)));
  EXPECT_EQ(failed.error, "backend_unreachable");
  EXPECT_EQ(column(failed.taskId, "state"), "failed");
}

TEST_F(SubtitleServiceTest, CancellingDuringExtractionCancelsTheMediaTask) {
  auto state = std::make_shared<test::GatedFileSource::State>();
  // Resolves are held back from the second one on. The first, made by the probe, goes through, so
  // the run reaches extraction and stays there for as long as the gate is closed.
  state->gateFrom = 2;
  SourceManagerOptions options;
  // Ignores the configuration and shares one state among the sources it makes, so the test can
  // open the gate from outside.
  options.factory = [state](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>,
                            bool) -> SourceObject {
    return std::make_shared<test::GatedFileSource>(state);
  };
  auto manager = this->manager(true, options);
  // The source has to be saved before the manager is moved into open, since the local pointer is
  // empty after that.
  test::run(manager->save(local("gated"), QString()));
  open(std::move(manager));
  // For a local film the resource id is its path, so the same file can be addressed through the
  // gated source.
  const QString path = film("speech.mkv").id;
  const std::shared_ptr<SubtitleRun> run =
      service->start(request(ResourceRef{"gated", path}, 0, 8000));
  // The probe resolved; the extraction waits in its resolve.
  ASSERT_TRUE(
      test::waitUntil([&] { return column(run->taskId(), "extract_task_id").has_value(); }));
  const QString mediaTask = *column(run->taskId(), "extract_task_id");
  EXPECT_EQ(run->state().stage, AsrStage::extracting);
  // The gate is still closed, so the run can't end yet. That makes the cancelling status visible
  // both in the run's state and in the task JSON before anything reacts to the token.
  service->cancel(run->taskId());
  EXPECT_EQ(run->state().status, SubtitleRunStatus::cancelling);
  EXPECT_EQ((*service->task(run->taskId()))["status"], "cancelling");
  // Lets the waiting resolve return. The run can then come to its end as cancelled.
  state->gate.open();
  const SubtitleRunState done = finish(run);
  EXPECT_EQ(done.status, SubtitleRunStatus::cancelled);
  EXPECT_EQ(done.error, "cancelled");
  // The media service ends its own task independently of the run, so its status is waited for and
  // not read at once.
  ASSERT_TRUE(test::waitUntil(
      [&] { return media->task(mediaTask)->value("status", std::string()) == "cancelled"; }));
  EXPECT_EQ(column(run->taskId(), "state"), "cancelled");
  EXPECT_EQ(column(run->taskId(), "error"), "cancelled");
  EXPECT_TRUE(speech->calls.isEmpty());
}

// The range of 304001 ms is one over the longest single piece, so it is split. Chunks advance by
// 300000 ms and reach 2000 ms over each inner boundary. The first is 0 to 302000, the second
// 298000 to 304001, which is 6001 ms long.
TEST_F(SubtitleServiceTest, LongRangesGoInChunksAndARetryKeepsTheFinishedOnes) {
  open();
  const ResourceRef ref = film("long.mkv");
  // Each chunk hears one sentence 1 s into its audio.
  speech->answer = [](const TranscriptionRequest& r, int call) {
    RawTranscript raw;
    raw.language = QStringLiteral("en");
    raw.audioMs = r.durationMs;
    RawWindow window;
    window.durationMs = std::min<int64_t>(30000, r.durationMs);
    // The call number goes into the text, so the final transcript shows which backend call
    // produced each sentence.
    window.segments = {{1000, 2000, QStringLiteral("Chunk sentence %1.").arg(call), 0}};
    raw.windows.push_back(window);
    return raw;
  };
  // Calls are counted from 1, so the first chunk succeeds and the second fails.
  speech->failing = {2};
  const SubtitleRequest asked = request(ref, 0, 304001);
  const SubtitleRunState failed = finish(service->start(asked), 240000);
  EXPECT_EQ(failed.status, SubtitleRunStatus::failed);
  EXPECT_EQ(failed.error, "backend_unreachable");
  ASSERT_EQ(speech->calls.size(), 2);
  EXPECT_NEAR(double(speech->calls[0].durationMs), 302000, 100);
  EXPECT_NEAR(double(speech->calls[1].durationMs), 6001, 100);
  QList<std::pair<int64_t, int64_t>> ranges;
  {
    // Each chunk runs as a task of its own with the debug caller. The long task is left out by id,
    // and the order of creation gives the order of the chunks.
    auto rows = writes.prepare(
        "SELECT range_start_ms,range_end_ms,transcript_path,audio_artifact_id FROM "
        "transcription_tasks WHERE caller='debug' AND id<>? ORDER BY created");
    rows.bindAll(failed.taskId);
    while (rows.step()) {
      ranges.append({rows.int64At(0), rows.int64At(1)});
      EXPECT_TRUE(rows.isNull(2));  // chunk runs are discarded once done
      EXPECT_TRUE(rows.isNull(3));
    }
  }
  // The failed chunk has a row too; failing doesn't remove the record of the attempt.
  EXPECT_EQ(ranges, (QList<std::pair<int64_t, int64_t>>{{0, 302000}, {298000, 304001}}));
  // Only the finished chunk left a transcript in the chunk cache. This one file is what lets the
  // retry skip the first chunk.
  EXPECT_EQ(QDir(subtitlesRoot + "/chunks").entryList(QDir::Files).size(), 1);
  // The chunk audio is gone, that of the failed chunk included. The retry has to extract again
  // whatever it can't take from the cache.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_artifacts"), 0);

  const std::shared_ptr<SubtitleRun> retry = service->start(asked);
  std::optional<int64_t> lastCompleted;
  // Each state overwrites the value, so what remains is the completed length from the last one. It
  // has to reach the full 304001 ms, with the cached chunk counted as completed.
  QObject::connect(retry.get(), &SubtitleRun::stateChanged, retry.get(),
                   [&](const SubtitleRunState& s) { lastCompleted = s.completedAudioMs; });
  const SubtitleRunState done = finish(retry, 240000);
  ASSERT_EQ(done.status, SubtitleRunStatus::succeeded) << done.error.value_or("-").toStdString();
  ASSERT_EQ(speech->calls.size(), 3);  // the first chunk came from the cache
  EXPECT_NEAR(double(speech->calls[2].durationMs), 6001, 100);
  EXPECT_EQ(lastCompleted, 304001);
  ASSERT_TRUE(done.transcript);
  EXPECT_EQ(done.transcript->rangeStartMs, 0);
  EXPECT_EQ(done.transcript->rangeEndMs, 304001);
  EXPECT_EQ(done.transcript->parameters["chunk_ms"], 300000);
  // Times are moved by the start of each chunk: 1000 ms into the second chunk is 298000 + 1000 =
  // 299000. That lies in the overlap, and the sentence is kept once. Its number is 3 because call
  // 2 was the one that failed.
  EXPECT_EQ(done.transcript->segments,
            (std::vector<TranscriptSegment>{{1000, 2000, "Chunk sentence 1."},
                                            {299000, 300000, "Chunk sentence 3."}}));
  EXPECT_EQ(QDir(subtitlesRoot + "/chunks").entryList(QDir::Files).size(), 2);
  EXPECT_EQ((*service->task(done.taskId))["transcript_available"], true);
}

TEST_F(SubtitleServiceTest, FilmsWithMp3VorbisOrFlacAudioGoToAnOpenAiServiceChunkByChunk) {
  ASSERT_TRUE(test::trustedAsrCa().error().isEmpty());
  test::FakeOpenAiAsrServer openAi(test::trustedAsrCa());
  ASSERT_TRUE(openAi.listen());
  // The fake gives this one segment whatever it hears, which is why a plain tone will do as the
  // film's audio below.
  openAi.setSegments({{1.0, 2.0, QStringLiteral(" A sentence.")}});
  AsrBackendConfig config;
  config.kind = QStringLiteral("http");
  config.protocol = QStringLiteral("openai");
  config.name = QStringLiteral("Service");
  config.url = openAi.url(QStringLiteral("/v1"));
  config.modelId = QStringLiteral("whisper-1");
  const QString backend = registry->save(config).id;
  registry->grantUploadConsent(backend);
  open();
  service->setBackendFactory({});
  // 10 min 20 s: the middle chunk is exactly as long as a service takes, and these codecs' last
  // frame runs past its end. 8 kHz mono keeps the films small and quick to make.
  for (const char* codec : {"libmp3lame", "libvorbis", "flac"}) {
    // Names the codec in any failure message, since the three films share the same checks.
    SCOPED_TRACE(codec);
    const QString path = folder() + QStringLiteral("/long-") + codec + QStringLiteral(".mkv");
    QByteArray log;
    ASSERT_EQ(test::runProgram("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                          "-f", "lavfi", "-i",
                                          "sine=frequency=300:sample_rate=8000:duration=620",
                                          "-ac", "1", "-c:a", codec, path},
                               &log),
              0)
        << log.toStdString();
    // The server counts uploads over all three films, so each round compares with its own starting
    // value.
    const int before = openAi.uploads();
    SubtitleRequest asked = request(ResourceRef{QStringLiteral("@local"), path}, 0, 620000);
    asked.backendId = backend;
    const SubtitleRunState done = finish(service->start(asked), 240000);
    ASSERT_EQ(done.status, SubtitleRunStatus::succeeded) << done.error.value_or("-").toStdString();
    // For 620000 ms the chunks are 0 to 302000, 298000 to 602000 and 598000 to 620000. The middle
    // one has overlap on both sides and is 304000 ms long, exactly the limit for a piece.
    EXPECT_EQ(openAi.uploads() - before, 3);
    ASSERT_TRUE(done.transcript);
    EXPECT_EQ(done.transcript->rangeEndMs, 620000);
    EXPECT_FALSE(done.transcript->segments.empty());
  }
}

TEST_F(SubtitleServiceTest, SavingWritesBoundFilesThatThePlayerLists) {
  open();
  const ResourceRef ref = film("long.mkv");
  // Neither end falls on a full second, so the saved name shows the rounding: 83400 and 145900 ms
  // become "83-145s", both cut down. The times inside the subtitle keep their milliseconds.
  const SubtitleRunState part = finish(service->start(request(ref, 83400, 145900)));
  ASSERT_EQ(part.status, SubtitleRunStatus::succeeded) << part.error.value_or("-").toStdString();
  EXPECT_EQ(
      serviceCode([&] { test::run(service->save("subtitle-000000000000", SubtitleFormat::srt)); }),
      "not_found");
  QStringList changed;
  // Connected after the run has finished, so the list holds only what the save announces and can
  // be compared with a single id.
  QObject::connect(&service->changes(), &SubtitleChanges::changed, &service->changes(),
                   [&](const QString& id) { changed << id; });
  EXPECT_EQ(processSubtitleChanges(), &service->changes());
  // The player's source of recognised subtitles reloads on the service's signal.
  sql::Database* reads = &writes;
  LibraryRecognizedSubtitles player([reads]() { return subtitleReadsOf(reads); });
  QObject playing;
  int reloads = 0;
  player.onChanges(&playing, [&] { ++reloads; });

  const OrderedJson saved = test::run(service->save(part.taskId, SubtitleFormat::srt));
  const QString binding = QString::fromStdString(saved["binding_id"].get<std::string>());
  EXPECT_TRUE(QRegularExpression("^binding-[0-9a-f]{12}$").match(binding).hasMatch());
  EXPECT_EQ(saved["partial"], true);
  EXPECT_EQ(saved["format"], "srt");
  EXPECT_EQ(changed, QStringList{part.taskId});
  const QString srt = subtitlesRoot + "/saved/" + binding + ".srt";
  const QString transcriptFile = subtitlesRoot + "/saved/" + binding + ".transcript.json";
  QFile file(srt);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Cue times are media times. The first sentence starts 500 ms into the audio, and 83400 + 500 =
  // 83900 ms is written as 00:01:23,900.
  EXPECT_EQ(QString::fromUtf8(file.readAll()),
            "1\n00:01:23,900 --> 00:01:25,900\nThe lantern keeper climbs the stairs.\n\n"
            "2\n00:01:26,400 --> 00:01:28,400\nEvery evening.\n\n");
  EXPECT_TRUE(QFileInfo::exists(transcriptFile));
  EXPECT_FALSE(QFileInfo::exists(srt + ".part"));
  {
    // The speech audio is an artifact as well and is left out here. Sorting by kind puts the
    // subtitle before the transcript, as the expected list has it.
    auto rows = writes.prepare(
        "SELECT kind,path,name,bytes FROM media_artifacts WHERE kind<>'audio' ORDER BY kind");
    QStringList seen;
    while (rows.step())
      seen << rows.textAt(0) + " " + rows.textAt(1) + " " + rows.textAt(2) + " " +
                  QString::number(QFileInfo(rows.textAt(1)).size() == rows.int64At(3));
    // The closing 1 says that the byte count in the row equals the size of the file on disk.
    EXPECT_EQ(seen, QStringList({"subtitle " + srt + " Lantern Bay.mkv.en.asr.83-145s.srt 1",
                                 "transcript " + transcriptFile +
                                     " Lantern Bay.mkv.en.asr.83-145s.json 1"}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM subtitle_bindings"), 1);
  EXPECT_EQ(writes.queryText("SELECT format||' '||partial||' '||range_start_ms||' '||range_end_ms"
                             "||' '||language||' '||backend||' '||preset_revision FROM "
                             "subtitle_bindings"),
            "srt 1 83400 145900 en embedded 1");
  const OrderedJson json = *service->task(part.taskId);
  EXPECT_EQ(json["saved"], true);
  EXPECT_EQ(json["binding_id"], binding.toStdString());
  // Checked before the second save, which would raise the count again.
  EXPECT_EQ(reloads, 1);
  const QList<RecognizedSubtitle> listed = test::run(player.list(ref));
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].bindingId, binding);
  EXPECT_EQ(listed[0].path, srt);
  EXPECT_TRUE(listed[0].partial);

  // A whole-media run saved as WebVTT: "full", with the note; the text without saving too.
  SubtitleRequest whole = request(film("speech.mkv"), 0, std::nullopt);
  whole.wholeMedia = true;
  const SubtitleRunState full = finish(service->start(whole));
  ASSERT_EQ(full.status, SubtitleRunStatus::succeeded) << full.error.value_or("-").toStdString();
  const OrderedJson vtt = test::run(service->save(full.taskId, SubtitleFormat::vtt));
  EXPECT_EQ(vtt["partial"], false);
  EXPECT_TRUE(writes
                  .queryText("SELECT name FROM media_artifacts WHERE kind='subtitle' AND "
                             "task_id=?",
                             full.taskId)
                  ->endsWith(".en.asr.full.vtt"));
  EXPECT_TRUE(service->subtitleText(full.taskId, SubtitleFormat::vtt)
                  .startsWith("WEBVTT\n\nNOTE Cinderlux embedded/scripted-model full\n\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM subtitle_bindings"), 2);

  // Discarding a task leaves its saved files and bindings; its transcript is then unavailable.
  test::run(service->discard(part.taskId));
  EXPECT_TRUE(QFileInfo::exists(srt));
  // The row outlives the discard, so the code is "transcript_unavailable"; "not_found" is for ids
  // without a row.
  EXPECT_EQ(serviceCode([&] { test::run(service->save(part.taskId, SubtitleFormat::srt)); }),
            "transcript_unavailable");
  EXPECT_EQ(serviceCode([&] { service->subtitleText(part.taskId, SubtitleFormat::srt); }),
            "transcript_unavailable");
}

TEST_F(SubtitleServiceTest, DiscardDeletesTheAudioWithTheLastTaskThatRefersToIt) {
  open();
  const ResourceRef ref = film("speech.mkv");
  SubtitleRequest audio = request(ref, 0, 6000);
  // Without a transcript the audio is the only thing these two tasks can share, so the test turns
  // on the references to it alone.
  audio.transcribe = false;
  const SubtitleRunState owner = finish(service->start(audio));
  ASSERT_EQ(owner.status, SubtitleRunStatus::succeeded);
  const SubtitleRunState reuser = finish(service->start(audio));
  ASSERT_TRUE(reuser.audio && reuser.audio->reused);
  const QString artifact = owner.audio->artifactRef;
  // The path is fetched while the artifact still exists; after the last discard the lookup gives
  // none.
  const QString file = *media->artifactPath(artifact);
  // The owner goes first: the reusing task still needs the audio.
  test::run(service->discard(owner.taskId));
  EXPECT_TRUE(QFileInfo::exists(file));
  // The owner gives up its reference although the file stays. If it kept it, the later discard of
  // the other task would still find a row that refers to the audio, and the file would never go.
  EXPECT_EQ(column(owner.taskId, "audio_artifact_id"), std::nullopt);
  test::run(service->discard(reuser.taskId));
  EXPECT_FALSE(QFileInfo::exists(file));
  EXPECT_EQ(media->artifactPath(artifact), std::nullopt);
  EXPECT_EQ(service->task(reuser.taskId)->contains("audio_artifact_ref"), false);
}

// A film on a real SMB share: probed, extracted through the source's stream, recognised and
// saved like a local one.
TEST_F(SubtitleServiceTest, AFilmOnAShareIsRecognisedAndSaved) {
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  // Without a usable server the test is skipped with the reason, not failed.
  if (!samba) GTEST_SKIP() << whyNot.toStdString();
  const QString shareFolder = samba->sharePath() + QStringLiteral("/SubtitleService");
  // The server is shared, so a folder left over from an earlier run is removed first; QFile::copy
  // doesn't overwrite an existing file.
  QDir(shareFolder).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(shareFolder));
  ASSERT_TRUE(QFile::copy(mediaDir + "/speech.mkv", shareFolder + "/Lantern Bay.mkv"));
  open();
  test::run(sources->save(test::loopbackSambaConfig(QStringLiteral("SubtitleService")),
                          QString::fromLatin1(test::SambaServer::kPassword)));
  // The film's reference is taken from a listing and not built by hand, so the run gets the same
  // reference that browsing gives.
  const BrowseResult listed = test::run(
      sources->browse(QStringLiteral("nas"), BrowseRequest{std::nullopt, std::nullopt, 0, 50}));
  std::optional<SourceEntry> shared;
  for (const SourceEntry& e : listed.entries)
    if (e.name == QLatin1String("Lantern Bay.mkv")) shared = e;
  ASSERT_TRUE(shared);
  // The name is passed along because the saved file names are built on it, as the last check
  // shows.
  const SubtitleRunState done = finish(service->start(request(shared->ref, 0, 8000, shared->name)));
  ASSERT_EQ(done.status, SubtitleRunStatus::succeeded) << done.error.value_or("-").toStdString();
  ASSERT_TRUE(done.audio);
  EXPECT_NEAR(double(done.audio->durationMs), 8000, 100);
  EXPECT_EQ(speech->calls.size(), 1);
  const OrderedJson saved = test::run(service->save(done.taskId, SubtitleFormat::srt));
  // Looked up by the share's reference, so the binding has to carry that and not the path of a
  // local copy.
  const QList<RecognizedSubtitle> found = recognizedSubtitles(writes, shared->ref);
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].bindingId.toStdString(), saved["binding_id"].get<std::string>());
  EXPECT_EQ(writes.queryText("SELECT name FROM media_artifacts WHERE kind='subtitle'"),
            "Lantern Bay.mkv.en.asr.0-8s.srt");
}


TEST_F(SubtitleServiceTest, AfterTranscodesFillTheQuotaSubtitlesAndIntroDetectionStillRun) {
  open();
  const ResourceRef ref = film("speech.mkv");
  const SubtitleRunState first = finish(service->start(request(ref, 0, 8000)));
  ASSERT_EQ(first.status, SubtitleRunStatus::succeeded) << first.error.value_or("-").toStdString();
  const OrderedJson saved = test::run(service->save(first.taskId, SubtitleFormat::srt));
  SeasonSkipService* skips = SeasonSkipService::of(*media);
  // A saved result that the clean-up for space must not touch; it is compared again at the end.
  const QList<SkipSegment> segments{{"intro", 0, 3000, 0.8, false}};
  test::run(skips->save(ref, segments));

  // Submitting returns the task before the work is done, so the helper waits for success.
  // Otherwise the artifact sizes read afterwards would not be there yet.
  const auto transcode = [&] {
    const OrderedJson task = test::run(media->submit(
        MediaOperation::transcode, "video.remux.mp4", 1, ref, {}, "Lantern Bay.mkv"));
    const QString id = QString::fromStdString(task["task_id"].get<std::string>());
    EXPECT_TRUE(test::waitUntil(
        [&] { return media->task(id)->value("status", std::string()) == "succeeded"; }, 60000));
    return id;
  };
  const QString oldest = transcode();
  const int64_t output = media->task(oldest)->at("artifact").at("bytes").get<int64_t>();
  // Two transcodes fill the quota to the byte.
  media->setArtifactQuota(count("SELECT SUM(bytes) FROM media_artifacts") + output);
  // The same work on the same film, so its output fills the room of one output that the quota
  // left. Nothing has to be removed yet.
  transcode();
  ASSERT_GE(count("SELECT SUM(bytes) FROM media_artifacts"), media->artifactQuota());

  // A range not asked for before, so new audio has to be extracted and stored while the quota is
  // already full.
  const SubtitleRunState next = finish(service->start(request(ref, 0, 6000)));
  EXPECT_EQ(next.status, SubtitleRunStatus::succeeded) << next.error.value_or("-").toStdString();
  // Room was made by dropping the artifact of the oldest transcode. Its task can still be looked
  // up, only without the artifact.
  EXPECT_FALSE(media->task(oldest)->contains("artifact"));
  // Both episodes are copies of one film, so they have the same sound to be matched against each
  // other.
  const OrderedJson batch = test::run(skips->start(
      {{film("long.mkv", "ep1.mkv"), "ep1"}, {film("long.mkv", "ep2.mkv"), "ep2"}}));
  const QString batchId = QString::fromStdString(batch["task_id"].get<std::string>());
  EXPECT_TRUE(test::waitUntil(
      [&] { return skips->task(batchId)->value("status", std::string()) != "running"; }, 60000));
  EXPECT_EQ(skips->task(batchId)->value("status", std::string()), "succeeded")
      << skips->task(batchId)->dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_tasks WHERE preset_id='audio.fingerprint' AND "
                  "state='succeeded'"),
            4);  // the heads and tails of both episodes were listened to

  EXPECT_EQ(test::run(skips->segments(ref)), segments);
  // The join gives a row only while the subtitle's artifact is still recorded. Together with the
  // file check, this shows that a saved subtitle isn't given up to make room.
  const std::optional<QString> srt = writes.queryText(
      "SELECT a.path FROM subtitle_bindings b JOIN media_artifacts a ON "
      "a.id=b.subtitle_artifact_id WHERE b.id=?",
      QString::fromStdString(saved["binding_id"].get<std::string>()));
  ASSERT_TRUE(srt);
  EXPECT_TRUE(QFileInfo::exists(*srt));
}

}  // namespace cdl
