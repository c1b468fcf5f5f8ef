/*
 * Exercises the media processor against two shared libraries: a scripted fake for queueing,
 * cancelling, error codes and file handling, and the real one for clips made by ffmpeg. The fake's
 * control functions come from the same library file the processor is given, so a script set
 * through them decides how a later job, probe or capability query behaves. That script is shared
 * state of the process: the fixture resets it before a test, and a test sets it before the job
 * that is to use it starts. Results are awaited through test::run, during which progress slots
 * connected to a job also run.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <thread>

#include "packages/media_binding/media_processor.h"
#include "tests/support/test_support.h"

using namespace cdl;
using namespace std::chrono_literals;

namespace {

const QString kFakeMediaLibrary = QStringLiteral(CDL_BINARY_DIR "/tests/fake_cinderlux_ffmpeg.so");
const QString kRealMediaLibrary = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so");

// The scripting side of the fake library (the same file the processor opens).
struct FakeMediaControl {
  // In order: create result, start result, end state, error code, number of steps, milliseconds
  // per step, total media time in microseconds, bytes written to the output, bytes written to the
  // subtitle index. These tests use end state 4 for success and 5 for failure.
  void (*scriptJob)(int, int, int, int, int, int, long long, long long, long long) = nullptr;
  void (*setProbe)(int, const char*) = nullptr;
  void (*setCapabilities)(const char*) = nullptr;
  // Fills in how many library jobs were created, joined and destroyed, in that order.
  void (*counts)(int*, int*, int*) = nullptr;
  // The text of the last probe request, in which the tests look for the time limit that was sent.
  const char* (*lastProbe)() = nullptr;
  // The output paths handed to the library, in order, with a newline after each.
  const char* (*outputs)() = nullptr;
  void (*reset)() = nullptr;

  // The lambda runs on the first call, and the handle stays open, so the function pointers remain
  // valid for the rest of the process.
  static FakeMediaControl& get() {
    static FakeMediaControl control = [] {
      FakeMediaControl c;
      void* h = dlopen(kFakeMediaLibrary.toUtf8().constData(), RTLD_NOW);
      // An ASSERT cannot stand here, because it returns void and this lambda returns a control.
      EXPECT_TRUE(h) << dlerror();
      // The target type is taken from the field itself: decltype gives a reference to the pointer,
      // which must be stripped before the cast. The cast checks nothing, so a field's signature
      // has to match the exported function.
      auto bind = [h](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      };
      bind(c.scriptJob, "fake_media_script_job");
      bind(c.setProbe, "fake_media_set_probe");
      bind(c.setCapabilities, "fake_media_set_capabilities");
      bind(c.counts, "fake_media_counts");
      bind(c.lastProbe, "fake_media_last_probe");
      bind(c.outputs, "fake_media_outputs");
      bind(c.reset, "fake_media_reset");
      return c;
    }();
    return control;
  }
  // Returns the counts as one array, so that a test can compare created, joined and destroyed
  // together while it polls.
  std::array<int, 3> tally() const {
    std::array<int, 3> t{};
    counts(&t[0], &t[1], &t[2]);
    return t;
  }
};

// A job plan that the fake carries out as scripted.
MediaPlan fakePlan(std::optional<QStringList> required = std::nullopt) {
  MediaPlan plan;
  plan.options = {{"operation", "remux"}, {"format", "mp4"}};
  plan.extension = "mp4";
  plan.requiredStreams = std::move(required);
  return plan;
}

// Gives a test its own directory and its own processor on the fake library. Members are destroyed
// in reverse order, so the processor goes before the directory its jobs write to.
class MediaProcessorFakeTest : public ::testing::Test {
 protected:
  // The fake outlives a single test, so counts and outputs of the previous one are cleared first;
  // the default script must come after that reset.
  void SetUp() override {
    fake().reset();
    // success after two 10 ms steps, 2 s total, 64 bytes written
    fake().scriptJob(0, 0, 4, 0, 2, 10, 2000000, 64, 0);
    // Scripted steps last 5 or 10 ms, so this interval notices the end of a job soon after it
    // happens.
    processor.setPollInterval(10ms);
  }
  static FakeMediaControl& fake() { return FakeMediaControl::get(); }
  QString out(const QString& name) const { return dir.filePath(name); }
  // A job that holds the queue until it is cancelled, so that the job submitted next starts only
  // after the test has connected to it (a short job may end before submit() returns).
  std::shared_ptr<MediaJob> holdQueue() {
    // 100000 steps of 10 ms would take about 1000 seconds, so in practice the gate ends through
    // cancel(). This replaces the current script: set the one for the next job after calling
    // holdQueue(), and cancel the gate before waiting for that job.
    fake().scriptJob(0, 0, 4, 0, 100000, 10, 1000000, 64, 0);
    return processor.submit(fakePlan(), "/in.mkv", out("gate.mp4"));
  }
  MediaJobResult finish(const std::shared_ptr<MediaJob>& job) { return test::run(job->result()); }

  QTemporaryDir dir = test::makeTempDir();
  MediaProcessor processor{kFakeMediaLibrary};
};

// The slot keeps the pointer, so the list must stay alive while the job can still report. A state
// reported several times is appended several times. The return value is a copy made at connect
// time, before later reports.
QStringList progressStates(MediaJob* job, QObject* context, QStringList* into) {
  QObject::connect(job, &MediaJob::progress, context, [into](const MediaJobProgress& p) {
    into->append(mediaJobStateName(p.state));
  });
  return *into;
}

}  // namespace

// Four jobs are submitted back to back and the third is cancelled while it waits. No event loop
// runs between cancel() and the checks on it, so a waiting job has to end inside cancel() itself.
TEST_F(MediaProcessorFakeTest, RunsJobsInSubmissionOrderAndDropsACancelledWaitingOne) {
  auto first = processor.submit(fakePlan(), "/in.mkv", out("a.mp4"));
  auto second = processor.submit(fakePlan(), "/in.mkv", out("b.mp4"));
  auto dropped = processor.submit(fakePlan(), "/in.mkv", out("c.mp4"));
  auto third = processor.submit(fakePlan(), "/in.mkv", out("d.mp4"));
  // The first job occupies the library, so the second has to wait.
  EXPECT_EQ(second->latestProgress().state, MediaJobState::queued);
  dropped->cancel();
  EXPECT_TRUE(dropped->isFinished());
  EXPECT_EQ(dropped->finalResult().state, MediaJobState::cancelled);
  EXPECT_EQ(dropped->finalResult().error, MediaErrorCode::cancelled);

  // The connection is made after submission, so early reports may be missing; the checks below
  // therefore look for "finalizing" and the last state, not for a complete sequence.
  QStringList firstStates;
  progressStates(first.get(), &processor, &firstStates);
  for (const auto& job : {first, second, third}) {
    const MediaJobResult r = finish(job);
    EXPECT_EQ(r.state, MediaJobState::succeeded);
    EXPECT_EQ(r.bytes, 64);
    EXPECT_EQ(r.path, job->output());
    EXPECT_TRUE(QFileInfo(job->output()).isFile());
    // The library writes to the part path and the file is moved to its final name afterwards, so
    // success must leave nothing under the part name.
    EXPECT_FALSE(QFileInfo::exists(job->partPath()));
  }
  // The list shows the order a, b, d and that c did not reach the library.
  EXPECT_EQ(QString::fromUtf8(fake().outputs()),
            out("a.mp4.part\n") + out("b.mp4.part\n") + out("d.mp4.part\n"));
  EXPECT_EQ(firstStates.last(), "succeeded");
  EXPECT_TRUE(firstStates.contains("finalizing"));
  // The result can arrive before the library job is joined and destroyed, so the counts are
  // polled. Four submissions give three library jobs.
  EXPECT_TRUE(test::waitUntil([&] { return fake().tally() == std::array<int, 3>{3, 3, 3}; }));
}

// Covers two moments for a cancel: while the library is still working, and after it has succeeded
// but before the file gets its final name.
TEST_F(MediaProcessorFakeTest, CancellingARunningJobLeavesNoFileEvenAfterTheLibrarySucceeded) {
  fake().scriptJob(0, 0, 4, 0, 400, 10, 4000000, 64, 0);  // four seconds unless cancelled
  auto slow = processor.submit(fakePlan(), "/in.mkv", out("slow.mp4"));
  QStringList states;
  progressStates(slow.get(), &processor, &states);
  // Without this wait the cancel could come before the library has reported any work.
  ASSERT_TRUE(test::waitUntil([&] { return states.contains("running"); }));
  slow->cancel();
  // "cancelling" is reported from within cancel(); the final state follows once the library job
  // has stopped.
  EXPECT_EQ(states.last(), "cancelling");
  slow->cancel();  // twice changes nothing
  const MediaJobResult r = finish(slow);
  EXPECT_EQ(r.state, MediaJobState::cancelled);
  EXPECT_FALSE(r.path);
  EXPECT_FALSE(QFileInfo::exists(slow->output()));
  EXPECT_FALSE(QFileInfo::exists(slow->partPath()));

  // The library has already written its file when the cancel arrives.
  auto gate = holdQueue();
  // Must follow holdQueue(), which sets a script of its own that the gate has already taken. This
  // one gives the late job a single 10 ms step.
  fake().scriptJob(0, 0, 4, 0, 1, 10, 1000000, 64, 0);
  auto late = processor.submit(fakePlan(), "/in.mkv", out("late.mp4"));
  // The slot takes a plain pointer: a shared_ptr stored in a connection of the job itself would
  // keep the job alive through its own slot.
  QObject::connect(late.get(), &MediaJob::progress, &processor,
                   [job = late.get()](const MediaJobProgress& p) {
                     // "finalizing" is reported between the library's success and the move, so
                     // this cancel arrives from inside the job's own signal, when the part file is
                     // already complete.
                     if (p.state == MediaJobState::finalizing) job->cancel();
                   });
  // The late job can start from here on, with its slot already connected.
  gate->cancel();
  const MediaJobResult lateResult = finish(late);
  EXPECT_EQ(lateResult.state, MediaJobState::cancelled);
  EXPECT_EQ(lateResult.error, MediaErrorCode::cancelled);
  EXPECT_FALSE(QFileInfo::exists(late->output()));
  EXPECT_FALSE(QFileInfo::exists(late->partPath()));
  late->cancel();  // after the end: nothing
  EXPECT_EQ(late->latestProgress().state, MediaJobState::cancelled);
  // The slow job, the gate and the late job make three, and cancelled jobs must be joined and
  // destroyed like others.
  EXPECT_TRUE(test::waitUntil([&] { return fake().tally() == std::array<int, 3>{3, 3, 3}; }));
}

// An existing file must survive both when it is there at submission and when it appears while the
// job is running.
TEST_F(MediaProcessorFakeTest, NeverWritesOverAnExistingOrLateOutput) {
  QFile existing(out("taken.mp4"));
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("mine");
  existing.close();
  // The temporary shared_ptr lives until the end of this statement, so the job outlasts the wait
  // for its result.
  const MediaJobResult r = finish(processor.submit(fakePlan(), "/in.mkv", out("taken.mp4")));
  EXPECT_EQ(r.state, MediaJobState::failed);
  EXPECT_EQ(r.error, MediaErrorCode::invalidArgument);
  EXPECT_EQ(fake().tally()[0], 0);  // the library was not asked

  // A file that takes the name while the job runs (at its first progress, at the latest its
  // "finalizing" before the move) is kept, and the job fails.
  auto gate = holdQueue();
  fake().scriptJob(0, 0, 4, 0, 5, 10, 1000000, 64, 0);
  auto racing = processor.submit(fakePlan(), "/in.mkv", out("race.mp4"));
  QObject::connect(racing.get(), &MediaJob::progress, &processor,
                   [path = out("race.mp4")](const MediaJobProgress& p) {
                     // Final states are skipped so that the file cannot appear after the job has
                     // ended, and the existence check makes the first report write it and later
                     // ones leave it alone.
                     if (isFinalMediaJobState(p.state) || QFileInfo::exists(path)) return;
                     // The file is closed, and its text flushed, when this object goes out of
                     // scope at the end of the slot.
                     QFile other(path);
                     other.open(QIODevice::WriteOnly);
                     other.write("other");
                   });
  gate->cancel();
  const MediaJobResult raced = finish(racing);
  EXPECT_EQ(raced.state, MediaJobState::failed);
  EXPECT_EQ(raced.error, MediaErrorCode::invalidArgument);
  QFile kept(out("race.mp4"));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "other");
  // The refused move must also clean up what the library had written.
  EXPECT_FALSE(QFileInfo::exists(racing->partPath()));
  QFile first(out("taken.mp4"));
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  EXPECT_EQ(first.readAll(), "mine");
}

// Runs one job per way the library can fail and checks the resulting code, the files left behind
// and the library's own bookkeeping.
TEST_F(MediaProcessorFakeTest, LibraryFailuresMapToCodesAndEveryJobIsJoinedAndDestroyed) {
  struct Case {
    // The numbers are passed to scriptJob: the four ints become its first four arguments, and
    // written becomes the size of the output.
    const char* name;
    int create, start, state, error;
    long long written;
    MediaErrorCode expected;
  };
  // The first two rows fail in create and the third in start, before any work is done. In the last
  // row the library ends in state 4, success, with 0 bytes written, and the job must still fail.
  const std::vector<Case> cases{
      {"create refused", 10, 0, 4, 0, 64, MediaErrorCode::accessDenied},
      {"create out of memory", 7, 0, 4, 0, 64, MediaErrorCode::nativeFailure},
      {"start fails", 0, 7, 4, 0, 64, MediaErrorCode::nativeFailure},
      {"library fails", 0, 0, 5, 4, 64, MediaErrorCode::encoderUnavailable},
      {"library times out", 0, 0, 5, 8, 64, MediaErrorCode::timeout},
      {"success without a file", 0, 0, 4, 0, 0, MediaErrorCode::nativeFailure},
  };
  int created = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().scriptJob(c.create, c.start, c.state, c.error, 1, 5, 1000000, c.written, 0);
    // Each case gets its own file name, such as create_refused.mp4, so that a file left by one
    // case could not get the next one refused.
    const QString output = out(QString(c.name).replace(' ', '_') + ".mp4");
    auto job = processor.submit(fakePlan(), "/in.mkv", output);
    const MediaJobResult r = finish(job);
    EXPECT_EQ(r.state, MediaJobState::failed);
    EXPECT_EQ(r.error, c.expected);
    // The last progress report must carry the same error as the result.
    EXPECT_EQ(job->latestProgress().error, c.expected);
    EXPECT_FALSE(QFileInfo::exists(output));
    EXPECT_FALSE(QFileInfo::exists(job->partPath()));
    if (c.create == 0) ++created;
  }
  // Two of the six cases are refused in create, which leaves 4 created, 3 joined and 4 destroyed:
  // a job whose start failed still has to be destroyed.
  EXPECT_TRUE(test::waitUntil([&] {
    return fake().tally() == std::array<int, 3>{created, created - 1, created};
  }));  // the job whose start failed has no thread to join
}

TEST_F(MediaProcessorFakeTest, ZipsADvdSubtitlePairAndRefusesAnOversizedIndex) {
  // The library writes 3000 bytes of subtitle data and a 500-byte index, which the job then packs
  // into one archive.
  fake().scriptJob(0, 0, 4, 0, 1, 5, 1000000, 3000, 500);
  MediaPlan vobsub = fakePlan();
  vobsub.options["subtitle_vobsub"] = 1;
  vobsub.extension = "zip";
  auto job = processor.submit(vobsub, "/in.mkv", out("subs.zip"));
  const MediaJobResult r = finish(job);
  ASSERT_EQ(r.state, MediaJobState::succeeded);
  // The index is a temporary file of its own beside the part file, so it must be gone once it is
  // in the archive.
  EXPECT_FALSE(QFileInfo::exists(job->indexPath()));
  QByteArray listing;
  ASSERT_EQ(test::runProgram("zipinfo", {out("subs.zip")}, &listing), 0) << listing.toStdString();
  QStringList entries;
  for (const QString& line : QString::fromUtf8(listing).split('\n')) {
    // A zipinfo entry has nine columns once runs of spaces are collapsed: the sixth is the
    // compression method, for example "defN", and the last is the name. Shorter lines are headers
    // or totals.
    const QStringList fields = line.simplified().split(' ');
    if (fields.size() >= 9 && fields.last().startsWith("subtitles."))
      entries << fields[5].left(3) + " " + fields.last();  // "def": deflated, any level
  }
  EXPECT_EQ(entries, QStringList({"def subtitles.sub", "def subtitles.idx"}))
      << listing.toStdString();
  EXPECT_TRUE(QString::fromUtf8(listing).contains(QRegularExpression("\n2 files, ")))
      << listing.toStdString();  // nothing else in the archive

  // 1048577 is 1 MiB plus one byte. The library itself succeeds here, so the failure comes from
  // the job's own handling of the index, and both temporary files must still be removed.
  fake().scriptJob(0, 0, 4, 0, 1, 5, 1000000, 3000, 1048577);
  auto big = processor.submit(vobsub, "/in.mkv", out("big.zip"));
  const MediaJobResult tooBig = finish(big);
  EXPECT_EQ(tooBig.state, MediaJobState::failed);
  EXPECT_EQ(tooBig.error, MediaErrorCode::nativeFailure);
  EXPECT_FALSE(QFileInfo::exists(big->partPath()));
  EXPECT_FALSE(QFileInfo::exists(big->indexPath()));
  EXPECT_FALSE(QFileInfo::exists(out("big.zip")));
}

// The pair is read, zipped, written and flushed on a worker: while the workers are busy the UI
// thread has not read it yet, so what the index holds when a worker is free is what is zipped.
TEST_F(MediaProcessorFakeTest, ReadsTheDvdSubtitlePairOnTheWorkerThatZipsIt) {
  auto gate = holdQueue();
  fake().scriptJob(0, 0, 4, 0, 1, 5, 1000000, 3000, 500);
  MediaPlan vobsub = fakePlan();
  vobsub.options["subtitle_vobsub"] = 1;
  vobsub.extension = "zip";
  QThreadPool* pool = QThreadPool::globalInstance();
  // The global pool is shared by the whole process, so its limit is remembered for later tests.
  const int threads = pool->maxThreadCount();
  // A late progress may still hold the pool after a test that failed early: what it touches
  // outlives the test, and the pool is let go and given back its threads however it ends.
  struct Hold {
    // Starts at zero, so the pool task that acquires it blocks until the test releases it.
    QSemaphore held;
    bool holding = false;
  };
  auto hold = std::make_shared<Hold>();
  // On a normal end this is a second release, which merely leaves the semaphore with a spare
  // count.
  const auto restorePool = qScopeGuard([pool, threads, hold] {
    hold->held.release();
    pool->setMaxThreadCount(threads);
  });
  auto job = processor.submit(vobsub, "/in.mkv", out("late.zip"));
  QObject::connect(job.get(), &MediaJob::progress, &processor,
                   [pool, hold](const MediaJobProgress& p) {
                     // "finalizing" may be reported more than once; one blocking task is enough,
                     // and a second would need a release of its own.
                     if (p.state != MediaJobState::finalizing || hold->holding) return;
                     hold->holding = true;
                     // The limit is lowered before the blocking task starts, so that task takes
                     // the one permitted thread and the zip work queued later has to wait.
                     pool->setMaxThreadCount(1);
                     pool->start([hold] { hold->held.acquire(); });
                   });
  gate->cancel();
  // From here the library has finished and its index is on disk, but no worker is free to read it.
  ASSERT_TRUE(test::waitUntil([&] { return hold->holding; }));
  {
    // The enclosing block closes the file, and so flushes it, before the worker is let go.
    QFile index(job->indexPath());
    ASSERT_TRUE(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
    index.write("rewritten");
  }
  hold->held.release();
  const MediaJobResult r = finish(job);
  pool->setMaxThreadCount(threads);
  ASSERT_EQ(r.state, MediaJobState::succeeded);
  QByteArray index;
  // With -p, unzip writes just the content of the entry to its standard output, so the comparison
  // can be exact.
  ASSERT_EQ(test::runProgram("unzip", {"-p", out("late.zip"), "subtitles.idx"}, &index), 0);
  EXPECT_EQ(index, "rewritten");
}

// A waiting job that only the queue holds is cancelled through a plain pointer: it still ends
// with its final progress and finished() before it goes.
TEST_F(MediaProcessorFakeTest, ACancelledWaitingJobThatOnlyTheQueueHoldsFinishesBeforeItGoes) {
  fake().scriptJob(0, 0, 4, 0, 100000, 10, 4000000, 64, 0);  // runs until cancelled
  auto busy = processor.submit(fakePlan(), "/in.mkv", out("busy.mp4"));
  // The returned shared_ptr is gone at the end of this statement, which leaves the queue as the
  // owner. The pointer must not be used after the cancel() below.
  MediaJob* waiting = processor.submit(fakePlan(), "/in.mkv", out("waiting.mp4")).get();
  // The running job is not counted. An assertion is needed because with an empty queue the pointer
  // would already dangle.
  ASSERT_EQ(processor.queuedCount(), 1);
  QStringList seen;
  QObject::connect(waiting, &MediaJob::progress, &processor,
                   [&](const MediaJobProgress& p) { seen << mediaJobStateName(p.state); });
  QObject::connect(waiting, &MediaJob::finished, &processor, [&] { seen << "finished"; });
  // destroyed is emitted from the QObject destructor, so its place in the list shows when the job
  // really goes.
  QObject::connect(waiting, &QObject::destroyed, &processor, [&] { seen << "destroyed"; });
  waiting->cancel();
  // No event loop runs after cancel(), so all three entries were added before it returned.
  EXPECT_EQ(seen, QStringList({"cancelled", "finished", "destroyed"}));
  EXPECT_EQ(processor.queuedCount(), 0);
  busy->cancel();
  EXPECT_EQ(finish(busy).state, MediaJobState::cancelled);
  EXPECT_EQ(QString::fromUtf8(fake().outputs()), out("busy.mp4.part\n"));
}

TEST_F(MediaProcessorFakeTest, ProbesClampTheirTimeLimitAndCapabilitiesAreAskedOnce) {
  fake().setProbe(0, R"({"container":"fake","duration_us":5000000,"streams":[]})");
  // 50 ms is below the lower bound and is sent as 100 ms; ten minutes, which is 600000 ms, is cut
  // to 120000 ms.
  const MediaProbe p = test::run(processor.probe("/in.mkv", 50ms));
  EXPECT_EQ(p.durationUs, 5000000);
  EXPECT_TRUE(QString(fake().lastProbe()).contains("\"timeout_ms\":100"));
  test::run(processor.probe("/in.mkv", std::chrono::minutes(10)));
  EXPECT_TRUE(QString(fake().lastProbe()).contains("\"timeout_ms\":120000"));
  // 2^53 + 1: no double on the way.
  fake().setProbe(0,
                  R"({"duration_us":9007199254740993,"bit_rate":9007199254740993,"streams":[]})");
  const MediaProbe wide = test::run(processor.probe("/in.mkv"));
  // A trip through a double would turn this number into 9007199254740992.
  EXPECT_EQ(wide.durationUs, 9007199254740993LL);
  EXPECT_EQ(wide.bitRate, 9007199254740993LL);

  // A library failure, an answer that is no JSON and one that breaks the probe rules all fail
  // as the one media error.
  struct Failure {
    int code;
    const char* answer;
    MediaErrorCode expected;
  };
  // The first row is a library error. The others return 0 with a bad answer: JSON that is cut off,
  // a stream index that is text, and a duration that is text.
  const std::vector<Failure> failures{
      {2, "", MediaErrorCode::inputUnavailable},
      {0, "{\"streams\":", MediaErrorCode::nativeFailure},
      {0, R"({"streams":[{"index":"first","type":"video","codec":"h264"}]})",
       MediaErrorCode::nativeFailure},
      {0, R"({"duration_us":"long"})", MediaErrorCode::nativeFailure},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.answer);
    fake().setProbe(f.code, f.answer);
    // Stays empty when the probe does not throw, so an unexpected success also fails the
    // comparison below.
    std::optional<MediaErrorCode> code;
    try {
      test::run(processor.probe("/gone.mkv"));
    } catch (const MediaException& e) {
      code = e.code();
      EXPECT_FALSE(e.reason());
    } catch (const std::exception& e) {
      // Catching other exceptions here names the wrong type in the log and lets the remaining rows
      // run.
      ADD_FAILURE() << "not a media error: " << e.what();
    }
    EXPECT_EQ(code, f.expected);
  }

  fake().setCapabilities(R"({"abi":1,"ffmpeg":"fake-1","encoders":["libwebp"]})");
  // Both queries are made before either is awaited, so the second arrives while the first is still
  // open.
  auto firstAsk = processor.capabilities();
  auto secondAsk = processor.capabilities();  // shares the first query
  const MediaCapabilities first = test::run(std::move(firstAsk));
  EXPECT_EQ(first.version, "fake-1");
  EXPECT_EQ(test::run(std::move(secondAsk)).version, "fake-1");
  // The fake would now answer "fake-2"; the old version below shows that the processor kept its
  // first answer.
  fake().setCapabilities(R"({"abi":1,"ffmpeg":"fake-2"})");
  EXPECT_EQ(test::run(processor.capabilities()).version, "fake-1");
  EXPECT_TRUE(first.hasEncoder("libwebp"));

  // A new processor has no kept answer and must ask. Text that cannot be parsed means unavailable
  // here, whereas a probe would throw.
  MediaProcessor broken(kFakeMediaLibrary);
  fake().setCapabilities("not json");
  EXPECT_FALSE(test::run(broken.capabilities()).available);
}

TEST(MediaNative, LoadsByAbsolutePathAndRemembersAFailure) {
  EXPECT_EQ(MediaNative::libraryFileFor(QString()), MediaNative::defaultLibraryFile());
  EXPECT_EQ(MediaNative::libraryFileFor(std::nullopt), MediaNative::defaultLibraryFile());
  EXPECT_TRUE(QFileInfo(MediaNative::defaultLibraryFile()).isAbsolute());
  EXPECT_TRUE(MediaNative::defaultLibraryFile().endsWith("/cinderlux_ffmpeg.so"));

  QTemporaryDir dir = test::makeTempDir();
  const QString later = dir.filePath("cinderlux_ffmpeg.so");
  // The file does not exist yet, so the first available() call fails and that outcome is what must
  // stick.
  MediaProcessor missing(later);
  EXPECT_FALSE(missing.available());
  EXPECT_FALSE(test::run(missing.capabilities()).available);
  ASSERT_TRUE(QFile::copy(kFakeMediaLibrary, later));
  EXPECT_FALSE(missing.available());  // not tried again, though the file is there now
  EXPECT_THROW(test::run(missing.probe("/in.mkv")), MediaException);
  // Without the library a probe throws, but a submitted job ends normally with an error in its
  // result.
  const MediaJobResult r = test::run(missing.submit(fakePlan(), "/in.mkv", dir.filePath("o.mp4"))->result());
  EXPECT_EQ(r.error, MediaErrorCode::unavailable);

  bool elsewhere = false;
  // A new processor on another thread loads the copied file, so the remembered failure does not
  // hold for the whole process. The join() below must come before the flag is read.
  std::thread other([&] { elsewhere = MediaProcessor(later).available(); });  // a thread of its own
  other.join();
  EXPECT_TRUE(elsewhere);
}

// CDL_FFMPEG_LIBRARY set but empty, read as the program reads it: in a process of its own, since
// the variable is read once.
TEST(MediaNative, AnEmptyLibraryVariableMeansTheDefaultFile) {
  // This test runs twice: the parent sets the marker and starts its own program again, and the
  // child takes this branch, which also keeps it from starting another.
  if (qEnvironmentVariableIsSet("CDL_MEDIA_VARIABLE_CHILD")) {
    // An optional that holds an empty string means the variable is set but empty, as opposed to
    // nullopt.
    ASSERT_EQ(MediaNative::libraryPath(), std::optional<QString>(QString()));
    EXPECT_EQ(MediaNative::libraryFileFor(MediaNative::libraryPath()),
              MediaNative::defaultLibraryFile());
    EXPECT_EQ(MediaProcessor().libraryPath(), std::optional<QString>(QString()));
    return;
  }
  qputenv("CDL_MEDIA_VARIABLE_CHILD", "1");
  qputenv("CDL_FFMPEG_LIBRARY", "");
  QByteArray log;
  const int code = test::runProgram(
      QCoreApplication::applicationFilePath(),
      {"--gtest_filter=MediaNative.AnEmptyLibraryVariableMeansTheDefaultFile"}, &log);
  // Both variables are removed again so that later tests in this process do not see them.
  qunsetenv("CDL_FFMPEG_LIBRARY");
  qunsetenv("CDL_MEDIA_VARIABLE_CHILD");
  EXPECT_EQ(code, 0) << log.toStdString();
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // ran.
  EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
}

// The real library, on clips made with the ffmpeg command line.
class MediaProcessorLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a library that cannot be
    // loaded is reported once, here.
    ASSERT_TRUE(processor.available());
    processor.setPollInterval(20ms);
  }
  // Makes an input file with the ffmpeg program: the arguments describe source and encoder, and
  // the path goes last as the output. A failed run is recorded with its log, but the path is still
  // returned.
  QString clip(const QString& name, const QStringList& arguments) {
    const QString path = dir.filePath(name);
    QByteArray log;
    EXPECT_EQ(test::runProgram("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-y"} +
                                             arguments + QStringList{path},
                               &log),
              0)
        << log.toStdString();
    return path;
  }
  QTemporaryDir dir = test::makeTempDir();
  MediaProcessor processor{kRealMediaLibrary};
};

TEST_F(MediaProcessorLibraryTest, ChecksTheFinishedFileForItsRequiredStreams) {
  // Two seconds at 10 frames a second, with video and no audio.
  const QString silent = clip("silent.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2",
                                             "-c:v", "libx264", "-preset", "ultrafast"});
  const MediaCapabilities caps = test::run(processor.capabilities());
  ASSERT_TRUE(caps.available);
  const MediaProbe probe = test::run(processor.probe(silent));
  MediaPlan plan = MediaPlanner::plan(*MediaPreset::byId("video.remux.mp4"), probe, caps, {});
  EXPECT_EQ(plan.requiredStreams, QStringList{"video"});
  // Demands a stream the clip cannot supply. The remux itself can work, so the failure comes from
  // comparing the finished file with this list.
  plan.requiredStreams = QStringList{"video", "audio"};
  auto job = processor.submit(plan, silent, dir.filePath("out.mp4"));
  const MediaJobResult r = test::run(job->result());
  EXPECT_EQ(r.state, MediaJobState::failed);
  EXPECT_EQ(r.error, MediaErrorCode::nativeFailure);
  EXPECT_FALSE(QFileInfo::exists(job->partPath()));
  EXPECT_FALSE(QFileInfo::exists(job->output()));

  // The same plan with a list the file can meet: the list alone decided the failure above.
  plan.requiredStreams = QStringList{"video"};
  const MediaJobResult done = test::run(processor.submit(plan, silent, dir.filePath("ok.mp4"))->result());
  EXPECT_EQ(done.state, MediaJobState::succeeded);
  EXPECT_EQ(done.bytes, QFileInfo(dir.filePath("ok.mp4")).size());
  EXPECT_EQ(test::run(processor.probe(dir.filePath("ok.mp4"))).video().size(), 1);
}

// The Dolby Vision export needs a bitstream filter this build of FFmpeg does not have: the
// planner refuses it before any job.
TEST_F(MediaProcessorLibraryTest, TheDolbyVisionExportIsUnavailableOnThisLibrary) {
  const MediaCapabilities caps = test::run(processor.capabilities());
  ASSERT_TRUE(caps.available);
  const auto presets = MediaPlanner::availability(caps, std::nullopt);
  // Must stop the test on a mismatch, since index 9 is read below.
  ASSERT_EQ(presets.size(), 10);
  EXPECT_EQ(presets[9].preset.presetId, "video.remux.dv-compatible");
  EXPECT_FALSE(presets[9].available);
  EXPECT_EQ(presets[9].reason, "bitstream_filter_unavailable:dovi_split");
}
