/*
 * Checks the alignment controller from reading two files to undoing the result, on a rig that
 * provides the files, a subtitle controller and an engine. The cases follow a full preview, apply
 * and undo, refused input, a source edited after matching, a cancelled match, the thread the
 * matcher runs on, and manual delays. They drive the coroutines to their end and then look at the
 * controller's state, the selection and the copies on disk. Matchers that may still run after a
 * test keep their data in shared pointers.
 */
#include "features/player/controller/subtitle_alignment_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <atomic>

#include "features/player/controller/subtitle_controller.h"
#include "tests/support/player/alignment_rig.h"
#include "tests/support/srt_fixtures.h"
#include "tests/support/test_support.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;

namespace {


}  // namespace

TEST(SubtitleAlignmentController, AlignsPreviewsAppliesAndRestoresTheDelay) {
  test::AlignmentRig rig;
  const QUrl source = rig.file("movie.en.srt", test::alignmentRigSource());
  rig.select(source);
  const QString sourceKey = rig.selected();
  // A delay other than zero, so the preview has something to clear and the undo something to bring
  // back.
  ASSERT_TRUE(test::run(rig.subtitles->setDelay(1500ms)));
  rig.alignment->setReference(rig.file("reference.srt", test::alignmentRigReference()));

  QStringList phases;
  QObject::connect(rig.alignment.get(), &SubtitleAlignmentController::changed, [&] {
    const QString name = alignmentPhaseName(rig.alignment->phase());
    // changed also fires without a new phase, for instance when busy() flips, so a name is added
    // only when it differs from the last.
    if (phases.isEmpty() || phases.last() != name) phases << name;
  });
  rig.align();
  EXPECT_EQ(phases, QStringList({"AlignmentPhase.reading", "AlignmentPhase.matching",
                                 "AlignmentPhase.result"}));
  ASSERT_TRUE(rig.alignment->result());
  // The source cues run 2.5 s behind the reference, so a shift of -2500 ms lines them up; the cue
  // comparison further down confirms it on the written file.
  EXPECT_EQ(rig.alignment->result()->mapping.offset, -2500);
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(rig.alignment->sourceDigest()->size(), 64);
  EXPECT_TRUE(rig.alignment->canApply());

  // Preview: the copy is written once, selected, and the delay that was in force goes to zero.
  ASSERT_TRUE(test::run(rig.alignment->useCandidate()));
  EXPECT_TRUE(rig.alignment->previewing());
  EXPECT_EQ(rig.selected(), *rig.alignment->alignedKey());
  EXPECT_EQ(rig.subtitles->state().delay, 0us);
  EXPECT_EQ(rig.alignment->delayBeforeApply(), playback::Micros(1500ms));
  QStringList copies = rig.copies();
  ASSERT_EQ(copies.size(), 1);
  EXPECT_TRUE(QFileInfo(copies[0]).fileName().startsWith("aligned-"));
  EXPECT_TRUE(QFileInfo(copies[0]).dir().dirName().startsWith("alignment-"));
  QFile copy(copies[0]);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  // Compares parsed cues, so the check depends on their content and not on how the file is laid
  // out.
  EXPECT_EQ(SrtDocument::parse(QString::fromUtf8(copy.readAll())).cues(),
            SrtDocument::parse(test::alignmentRigReference()).cues());
  EXPECT_TRUE(rig.alignment->locked());
  test::run(rig.alignment->start());  // ignored while previewing
  EXPECT_EQ(rig.alignment->phase(), AlignmentPhase::result);

  // Apply the preview: no second file, one accepted entry.
  ASSERT_TRUE(test::run(rig.alignment->useCandidate(true)));
  EXPECT_TRUE(rig.alignment->accepted());
  EXPECT_FALSE(rig.alignment->previewing());
  EXPECT_EQ(rig.alignment->acceptedAt().size(), 1);
  EXPECT_EQ(rig.copies().size(), 1);

  // Undo: the source and its 1.5 s come back; the copy can be shown again without a new file.
  ASSERT_TRUE(test::run(rig.alignment->restore()));
  EXPECT_EQ(rig.selected(), sourceKey);
  EXPECT_EQ(rig.subtitles->state().delay, playback::Micros(1500ms));
  EXPECT_FALSE(rig.alignment->accepted());
  ASSERT_TRUE(test::run(rig.alignment->useCandidate()));
  // The same path as before shows that the first copy was used again. Each write makes its own
  // folder, so the folder count would also reveal a second attempt that left no file.
  EXPECT_EQ(rig.copies(), copies);
  EXPECT_EQ(QDir(rig.dir.filePath("support/subtitle-alignments"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .size(),
            1);

  // Another subtitle picked elsewhere: no more preview, nothing to undo.
  ASSERT_TRUE(test::run(rig.subtitles->choose(sourceKey)));
  // The choice went straight to the subtitle controller, so the alignment controller learned of it
  // only through the changed signal.
  EXPECT_FALSE(rig.alignment->previewing());
  EXPECT_FALSE(rig.alignment->canUndo());
  EXPECT_FALSE(rig.alignment->delayBeforeApply());

  rig.alignment->reset();
  EXPECT_EQ(rig.alignment->phase(), AlignmentPhase::idle);
  EXPECT_FALSE(rig.alignment->reference());
  EXPECT_FALSE(rig.alignment->result());
  EXPECT_TRUE(rig.alignment->acceptedAt().isEmpty());
}

// Each case runs an alignment of its own and names the code it must end with. Some fail while
// reading and others in the matcher, and both must arrive in error() with the phase at failed.
TEST(SubtitleAlignmentController, RefusesFilesItCannotAlign) {
  struct Case {
    const char* name;
    QString sourceName;
    QByteArray source;
    QByteArray reference;  // empty: no reference file on disk
    QString error;         // empty: a result
  };
  const QByteArray valid = test::alignmentRigSource();
  // Valid SRT filled with trailing white space up to an exact size.
  auto sized = [&](qint64 size) { return valid + QByteArray(size - valid.size(), ' '); };
  // The two sizes sit on either side of kMaxFileBytes: 4 * 1024 * 1024 is 4,194,304, so one byte
  // more must fail. The bytes 0xFF and 0xFE never occur in UTF-8. The broken reference has a cue
  // that starts at 1 s and ends at 0.5 s.
  const Case cases[] = {
      {"4,194,304 bytes", "a.srt", sized(4194304), test::alignmentRigReference(), {}},
      {"4,194,305 bytes", "a.srt", sized(4194305), test::alignmentRigReference(), "too_large"},
      {"an ASS file", "a.ass", valid, test::alignmentRigReference(), "unsupported"},
      {"upper-case extension", "A.SRT", valid, test::alignmentRigReference(), {}},
      {"not UTF-8", "a.srt", valid + "\xff\xfe", test::alignmentRigReference(), "invalid_utf8"},
      {"reference gone", "a.srt", valid, {}, "read_failed"},
      {"too few shared lines", "a.srt", test::srtFixtureDialogue(11, 2500).toUtf8(),
       test::srtFixtureDialogue(11).toUtf8(), "insufficient_evidence"},
      {"broken reference", "a.srt", valid, "1\n00:00:01,000 --> 00:00:00,500\nx\n",
       "invalid_timeline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so no file, selection or error carries over.
    test::AlignmentRig rig;
    rig.select(rig.file(c.sourceName, c.source));
    // The missing reference still gets a name ending in .srt, so it passes the extension check and
    // fails only when it is opened.
    rig.alignment->setReference(c.reference.isEmpty()
                                    ? QUrl::fromLocalFile(rig.dir.filePath("gone.srt"))
                                    : rig.file("reference.srt", c.reference));
    rig.align();
    if (c.error.isEmpty()) {
      EXPECT_EQ(rig.alignment->phase(), AlignmentPhase::result);
      EXPECT_FALSE(rig.alignment->error());
    } else {
      EXPECT_EQ(rig.alignment->phase(), AlignmentPhase::failed);
      EXPECT_EQ(rig.alignment->error(), c.error);
      EXPECT_FALSE(rig.alignment->result());
    }
  }
}

TEST(SubtitleAlignmentController, AsksForTwoDifferentFilesFirst) {
  test::AlignmentRig rig;
  rig.engine->subtitleTracks = {{1, "Embedded", QString("en"), {}, {}}};
  test::run(rig.subtitles->refresh());
  ASSERT_TRUE(test::run(rig.subtitles->choose(SubtitleOption::embeddedKey(1))));
  EXPECT_FALSE(SubtitleAlignmentController::fileOf(rig.subtitles->state().selected()));
  const QUrl reference = rig.file("reference.srt", test::alignmentRigReference());
  rig.alignment->setReference(reference);
  rig.align();  // an embedded track has no file
  EXPECT_EQ(rig.alignment->error(), QString("choose_files"));
  EXPECT_EQ(rig.alignment->phase(), AlignmentPhase::failed);
  // The refusal comes before generation_ is raised, so no run has started.
  EXPECT_EQ(rig.alignment->generation(), 0);

  rig.select(reference);
  rig.alignment->setReference(reference);
  // Setting a reference clears the failure of the last attempt.
  EXPECT_FALSE(rig.alignment->error());
  rig.align();  // the same file twice
  EXPECT_EQ(rig.alignment->error(), QString("choose_files"));

  // For a recognised subtitle the format field decides, not the file name: "SRT" in capitals is
  // accepted, and the same path with "vtt" is not.
  RecognizedSubtitle saved{"b1", rig.dir.filePath("saved.SRT"), "SRT", QString("en")};
  SubtitleOption recognized{"recognized:b1", RecognizedSubtitleSource{saved}, "Saved"};
  EXPECT_EQ(SubtitleAlignmentController::fileOf(&recognized), QUrl::fromLocalFile(saved.path));
  std::get<RecognizedSubtitleSource>(recognized.source).subtitle.format = "vtt";
  EXPECT_FALSE(SubtitleAlignmentController::fileOf(&recognized));
}

TEST(SubtitleAlignmentController, ASourceEditedBeforeApplyIsNotApplied) {
  test::AlignmentRig rig;
  const QUrl source = rig.file("movie.srt", test::alignmentRigSource());
  rig.select(source);
  const QString sourceKey = rig.selected();
  rig.alignment->setReference(rig.file("reference.srt", test::alignmentRigReference()));
  rig.align();
  ASSERT_EQ(rig.alignment->phase(), AlignmentPhase::result);
  // Same path, one cue more: the selection stays as it was, so only the digest of the text can
  // reveal the edit.
  rig.file("movie.srt",
           test::alignmentRigSource() + "\n41\n00:10:00,000 --> 00:10:01,000\nNew line\n");
  EXPECT_FALSE(test::run(rig.alignment->useCandidate(true)));
  EXPECT_EQ(rig.alignment->error(), QString("source_changed"));
  EXPECT_FALSE(rig.alignment->accepted());
  EXPECT_FALSE(rig.alignment->busy());
  EXPECT_EQ(rig.selected(), sourceKey);
  // The digest is compared before the copy is written, so no file may have appeared.
  EXPECT_TRUE(rig.copies().isEmpty());
}

TEST(SubtitleAlignmentController, ACancelledMatchDropsItsLateResult) {
  // The controller does not wait for a cancelled match: what the pool job touches outlives the
  // test, and is released however the test ends.
  auto release = std::make_shared<QSemaphore>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  // If an assertion ends the test early, this still frees the blocked matcher. After a normal run
  // the extra permit is simply left over, as the matcher takes only one.
  const auto releaseAtEnd = qScopeGuard([release] { release->release(); });
  test::AlignmentRig rig([release, returned](QString source, QString reference, qint64 ms) {
    release->acquire();
    AlignmentResult result = alignReference(source, reference, ms);
    *returned = true;
    return result;
  });
  rig.select(rig.file("movie.srt", test::alignmentRigSource()));
  rig.alignment->setReference(rig.file("reference.srt", test::alignmentRigReference()));
  // Not awaited yet: the task runs up to its first wait by itself, and the test has to act while
  // the matcher is blocked.
  QCoro::Task<void> running = rig.alignment->start();
  ASSERT_TRUE(test::waitUntil([&] { return rig.alignment->phase() == AlignmentPhase::matching; }));
  rig.alignment->cancel();
  EXPECT_EQ(rig.alignment->phase(), AlignmentPhase::idle);
  // Released only after the cancel, so the matcher's result is bound to come too late.
  release->release();
  test::run(std::move(running));
  // Waits until the matcher has a real result and then lets the event loop turn, so a result taken
  // over by mistake could show up in the checks below.
  ASSERT_TRUE(test::waitUntil([&] { return returned->load(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.alignment->phase(), AlignmentPhase::idle);
  EXPECT_FALSE(rig.alignment->result());
  EXPECT_FALSE(rig.alignment->error());
}

// Two files of 12,000 cues match on a pool thread while the event loop keeps turning: the
// matcher waits for the main loop's ticks before it starts, which would never come if it ran
// on the main thread.
TEST(SubtitleAlignmentController, TwelveThousandCueFilesMatchOffTheMainThread) {
  // A match past the controller's time limit goes on on the pool after the test: what it
  // touches must outlive the test.
  struct Seen {
    // One permit for each timer tick seen during the matching phase.
    QSemaphore ticks;
    std::atomic<bool> offMain{false};
    std::atomic<bool> sawTicks{false};
  };
  auto seen = std::make_shared<Seen>();
  QThread* mainThread = QThread::currentThread();
  // 12,000 cues 3 s apart run for 10 hours: the media is as long.
  test::AlignmentRig rig(
      [seen, mainThread](QString source, QString reference, qint64 ms) {
        seen->offMain = QThread::currentThread() != mainThread;
        // Holds the matcher back until the main loop has ticked three times. After 60 s it gives
        // up, so a matcher on the main thread fails the test and does not hang it.
        seen->sawTicks = seen->ticks.tryAcquire(3, 60000);
        return alignReference(source, reference, ms);
      },
      11h);
  rig.select(rig.file("movie.srt", test::srtFixtureDialogue(12000, 2500, 3000).toUtf8()));
  rig.alignment->setReference(
      rig.file("reference.srt", test::srtFixtureDialogue(12000, 0, 3000).toUtf8()));
  int turnsWhileMatching = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    // Ticks from the reading phase do not count, so the permits prove that the loop turned during
    // the match itself.
    if (rig.alignment->phase() != AlignmentPhase::matching) return;
    ++turnsWhileMatching;
    seen->ticks.release();
  });
  // An interval of 0 fires on each turn of the event loop.
  tick.start(0);
  rig.align();
  tick.stop();
  EXPECT_TRUE(seen->offMain);
  EXPECT_TRUE(seen->sawTicks);
  EXPECT_GE(turnsWhileMatching, 3);
  ASSERT_EQ(rig.alignment->phase(), AlignmentPhase::result)
      << rig.alignment->error().value_or("").toStdString();
  EXPECT_EQ(rig.alignment->result()->mapping.offset, -2500);
  EXPECT_EQ(rig.alignment->result()->document.cues().size(), 12000);
}

TEST(SubtitleAlignmentController, ManualStepsKeepTheirBaselineAndHistory) {
  test::AlignmentRig rig;
  for (int step = 1; step <= 3; ++step)
    ASSERT_TRUE(test::run(rig.alignment->setManualDelay(playback::Micros(step * 250ms))));
  // Delays of 250, 500 and 750 ms were set one after the other; the baseline is still what applied
  // before the first.
  EXPECT_EQ(rig.alignment->manualBaseline(), playback::Micros(0));
  EXPECT_EQ(rig.subtitles->state().delay, playback::Micros(750ms));
  ASSERT_TRUE(rig.alignment->canRestoreManual());
  ASSERT_TRUE(test::run(rig.alignment->restoreManual()));
  EXPECT_EQ(rig.subtitles->state().delay, 0us);
  EXPECT_FALSE(rig.alignment->manualBaseline());
  EXPECT_FALSE(rig.alignment->manualDelay());
  // Three steps and the way back, which is recorded like the others.
  ASSERT_EQ(rig.alignment->manualHistory().size(), 4);
  EXPECT_EQ(rig.alignment->manualHistory().last().delay, 0us);

  // Changed elsewhere between two steps: the new series starts from that delay.
  ASSERT_TRUE(test::run(rig.alignment->setManualDelay(250ms)));
  ASSERT_TRUE(test::run(rig.subtitles->setDelay(1000ms)));
  // The delay in force is 1000 ms while the last manual step was 250 ms, so the old baseline no
  // longer applies.
  EXPECT_FALSE(rig.alignment->canRestoreManual());
  ASSERT_TRUE(test::run(rig.alignment->setManualDelay(1250ms)));
  EXPECT_EQ(rig.alignment->manualBaseline(), playback::Micros(1000ms));

  // Six entries exist already and 101 follow, 107 in all, so the seven oldest go: the first six
  // and the step to 0. The oldest one left is the step to 1000 microseconds.
  for (int i = 0; i < 101; ++i)
    ASSERT_TRUE(test::run(rig.alignment->setManualDelay(playback::Micros(i * 1000))));
  EXPECT_EQ(rig.alignment->manualHistory().size(), 100);
  EXPECT_EQ(rig.alignment->manualHistory().first().delay, playback::Micros(1000));

  rig.engine->delays = false;  // no engine delay: refused, nothing recorded
  EXPECT_FALSE(test::run(rig.alignment->setManualDelay(5s)));
  EXPECT_EQ(rig.alignment->manualHistory().size(), 100);
}

// An engine that refuses delays must not block alignment. With a delay of 0, applying does not
// call setDelay() at all, and the undo accepts a refusal because there was nothing to put back.
TEST(SubtitleAlignmentController, WithoutDelaySupportApplyAndRestoreStillWork) {
  test::AlignmentRig rig;
  rig.engine->delays = false;
  rig.select(rig.file("movie.srt", test::alignmentRigSource()));
  const QString sourceKey = rig.selected();
  rig.alignment->setReference(rig.file("reference.srt", test::alignmentRigReference()));
  rig.align();
  ASSERT_TRUE(test::run(rig.alignment->useCandidate(true)));
  // Zero is stored and not left empty, so the undo does try to set it and meets the refusal.
  EXPECT_EQ(rig.alignment->delayBeforeApply(), playback::Micros(0));
  ASSERT_TRUE(test::run(rig.alignment->restore()));
  EXPECT_EQ(rig.selected(), sourceKey);
  EXPECT_FALSE(rig.alignment->error());
}
