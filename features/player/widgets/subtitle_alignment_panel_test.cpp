/*
 * Drives the subtitle alignment panel through its real widgets and compares what it shows with the
 * state of the controllers behind it. The interactive tests build an AlignmentPanelRig, whose
 * inputs() wires the panel to the rig's two controllers and to recorders for the callbacks. They
 * press buttons found by object name, wait for the controller to reach a phase, then read labels
 * and enabled states back. Widgets are looked up again by name after a step, since a rebuild may
 * have replaced them. The last two tests cover the static text helpers and take screenshots of a
 * previewed result.
 */
#include "features/player/widgets/subtitle_alignment_panel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>

#include "features/player/widgets/player_controls.h"
#include "l10n/alignment_panel_texts.h"
#include "tests/support/player/alignment_rig.h"
#include "tests/support/ui_host.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;

namespace {

// The callbacks made by inputs() capture this, so a rig has to stay at its address for as long as
// a panel can call them.
struct AlignmentPanelRig {
  test::AlignmentRig rig;
  QList<qint64> seeks;
  int closes = 0;
  int adds = 0;
  // Read at each supportsDelays call, so a test can switch it after the panel has been built.
  bool delays = true;
  // Empty until a test sets it: a test that presses the reference button assigns it first, as
  // calling an empty std::function throws.
  std::function<QCoro::Task<std::optional<QUrl>>()> pick;

  // The duration decides the outcome: the same pair of files is expected to end in the result
  // phase with the default 600 s and in the review phase with 0 s.
  explicit AlignmentPanelRig(SubtitleAlignmentController::Aligner align = {},
                             playback::Micros duration = 600s)
      : rig(std::move(align), duration) {}

  SubtitleAlignmentPanelInputs inputs() {
    SubtitleAlignmentPanelInputs in;
    in.alignment = rig.alignment.get();
    in.subtitles = rig.subtitles.get();
    // Goes through the member when called, not when wired, so a test can swap the dialog between
    // two presses on the same panel.
    in.pickFile = [this] { return pick(); };
    in.onAddFile = [this] { ++adds; };
    in.onClose = [this] { ++closes; };
    in.onSeek = [this](playback::Micros at) { return recordSeek(at); };
    in.supportsDelays = [this] { return delays; };
    return in;
  }
  // A QCoro task starts at once, so the seek is recorded within the call, even before anyone
  // awaits it. The cast turns microseconds into whole milliseconds: 3,500,000 µs is stored as
  // 3500.
  QCoro::Task<void> recordSeek(playback::Micros at) {
    seeks << std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
    co_return;
  }
  // Called before the panel is built, so that its first build already has a source and a reference
  // and the start button can be pressed straight away.
  void loadPair() {
    rig.select(rig.file("movie.en.srt", test::alignmentRigSource()));
    rig.alignment->setReference(rig.file("reference.srt", test::alignmentRigReference()));
  }
};

// The search goes through all descendants and gives null when none has both this name and this
// type, which is how the tests assert that a control is absent. With the default T a widget of
// whatever class matches.
template <typename T = QWidget>
T* alignmentFind(QWidget* root, const QString& key) {
  return root->findChild<T*>(key);
}

// A missing label reads as empty text, so an isEmpty check alone does not tell an absent label
// from a blank one.
QString alignmentLabel(QWidget* root, const QString& key) {
  auto* label = alignmentFind<QLabel>(root, key);
  return label ? label->text() : QString();
}

// Laid out as the side panel would be, so that presses land on the controls.
void alignmentShow(QWidget* panel) {
  panel->resize(380, 900);
  panel->show();
}

// A disabled button ignores the mouse, so without the enabled check a test would fail only later,
// by running out of time in its next wait. ASSERT_TRUE returns from this helper alone; the calling
// test is marked as failed but goes on.
void alignmentClick(QWidget* root, const QString& key) {
  auto* button = alignmentFind<QPushButton>(root, key);
  ASSERT_TRUE(button) << key.toStdString();
  ASSERT_TRUE(button->isEnabled()) << key.toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
}

// The co_return after the throw is never reached, but it makes the function a coroutine: the
// exception is kept in the task and comes out where the task is awaited. Without it the throw
// would leave the call itself.
QCoro::Task<std::optional<QUrl>> alignmentPickFails() {
  throw std::runtime_error("no portal");
  co_return std::nullopt;
}
QCoro::Task<std::optional<QUrl>> alignmentPickFile(QUrl file) { co_return file; }

}  // namespace

// Covers two ways of having no alignable source: nothing selected, where the source box is absent
// too, and an embedded track, where box and note are both there. In the second case the reference
// is set and named, so only the source can be what holds the start back.
TEST(SubtitleAlignmentPanel, WithoutAnAlignableSubtitleOnlyTheNoteAndNoStart) {
  AlignmentPanelRig p;
  SubtitleAlignmentPanel panel(p.inputs());
  alignmentShow(&panel);
  EXPECT_FALSE(alignmentFind(&panel, "alignment-source"));
  EXPECT_EQ(alignmentLabel(&panel, "alignment-source-note"),
            alignmentPanelText(AlignmentPanelText::ChooseSource, "en"));
  EXPECT_FALSE(alignmentFind<QPushButton>(&panel, "alignment-primary")->isEnabled());
  EXPECT_EQ(alignmentFind<QPushButton>(&panel, "alignment-primary")->text(), "Start alignment");

  // An embedded track: the same note, still no start even with a reference.
  p.rig.engine->subtitleTracks = {{1, "English", QString("en"), {}, {}}};
  test::run(p.rig.subtitles->refresh());
  ASSERT_TRUE(test::run(p.rig.subtitles->choose(SubtitleOption::embeddedKey(1))));
  p.rig.alignment->setReference(p.rig.file("reference.srt", test::alignmentRigReference()));
  EXPECT_TRUE(alignmentFind(&panel, "alignment-source"));
  EXPECT_FALSE(alignmentLabel(&panel, "alignment-source-note").isEmpty());
  EXPECT_FALSE(alignmentFind<QPushButton>(&panel, "alignment-primary")->isEnabled());
  EXPECT_EQ(alignmentLabel(&panel, "alignment-reference-name"), "reference.srt");
}

TEST(SubtitleAlignmentPanel, AUsableResultPreviewsAppliesAndSeeksToAnchors) {
  AlignmentPanelRig p;
  p.loadPair();
  SubtitleAlignmentPanel panel(p.inputs());
  alignmentShow(&panel);
  alignmentClick(&panel, "alignment-primary");
  ASSERT_TRUE(test::waitUntil([&] { return p.rig.alignment->phase() == AlignmentPhase::result; }));
  EXPECT_EQ(alignmentLabel(&panel, "alignment-status"), "Alignment ready to preview");
  EXPECT_EQ(alignmentLabel(&panel, "alignment-metric-matched"), "100.0%");
  EXPECT_EQ(alignmentLabel(&panel, "alignment-metric-p95"), "0 ms");
  EXPECT_EQ(alignmentLabel(&panel, "alignment-metric-offset"), "-2.50 s");
  EXPECT_EQ(alignmentLabel(&panel, "alignment-metric-scale"), "1.000000×");
  EXPECT_EQ(alignmentLabel(&panel, "alignment-metric-invalid"), "0");
  EXPECT_EQ(alignmentFind<QPushButton>(&panel, "alignment-primary")->text(), "Apply aligned copy");
  // The first held-out anchor is the first cue: 3.5 s in the subtitle, 1 s in the reference.
  auto* anchor = alignmentFind<QPushButton>(&panel, "alignment-anchor-3500");
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->text(), "00:03.500 → 00:01.000");
  alignmentClick(&panel, "alignment-anchor-3500");
  // One press both seeks and closes, and the seek has to be recorded by the time the close is
  // counted. The rig's onClose only counts, so this panel stays open for the steps below.
  ASSERT_TRUE(test::waitUntil([&] { return p.closes == 1; }));
  EXPECT_EQ(p.seeks, QList<qint64>({3500}));  // not previewed yet: the source time

  alignmentClick(&panel, "alignment-preview");
  ASSERT_TRUE(test::waitUntil([&] { return p.rig.alignment->previewing(); }));
  // Waited for apart from the preview flag, since the enabled states checked next are those of a
  // controller that has finished its operation.
  ASSERT_TRUE(test::waitUntil([&] { return !p.rig.alignment->busy(); }));
  EXPECT_EQ(alignmentLabel(&panel, "alignment-status"), "Previewing aligned subtitle");
  EXPECT_FALSE(alignmentFind<QPushButton>(&panel, "alignment-preview")->isEnabled());
  EXPECT_TRUE(alignmentFind<QPushButton>(&panel, "alignment-original")->isEnabled());
  EXPECT_FALSE(alignmentFind(&panel, "alignment-reference"));
  EXPECT_FALSE(alignmentFind<QComboBox>(&panel, "alignment-source")->isEnabled());
  alignmentClick(&panel, "alignment-anchor-3500");
  ASSERT_TRUE(test::waitUntil([&] { return p.seeks.size() == 2; }));
  EXPECT_EQ(p.seeks.last(), 1000);  // previewed: the reference time

  alignmentClick(&panel, "alignment-primary");
  ASSERT_TRUE(
      test::waitUntil([&] { return p.rig.alignment->accepted() && !p.rig.alignment->busy(); }));
  EXPECT_EQ(alignmentLabel(&panel, "alignment-status"), "Aligned subtitle applied");
  EXPECT_EQ(alignmentFind<QPushButton>(&panel, "alignment-primary")->text(), "Return to original");
  alignmentClick(&panel, "alignment-tab-2");
  // History labels share one object name, so they are counted with findChildren; a label left
  // behind by an earlier build would raise the count.
  const auto entries = panel.findChildren<QLabel*>("alignment-history-entry");
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0]->text(), "Aligned subtitle applied");
  alignmentClick(&panel, "alignment-history-original");
  ASSERT_TRUE(
      test::waitUntil([&] { return !p.rig.alignment->accepted() && !p.rig.alignment->busy(); }));
}

// The metrics do not depend on the verdict: the offset is still -2.50 s, but the preview and the
// anchors are withheld, a retry is offered and the primary button goes back to starting.
TEST(SubtitleAlignmentPanel, AResultThatIsNotUsableIsShownButOffersNoPreview) {
  AlignmentPanelRig p({}, 0s);  // no duration: never usable
  p.loadPair();
  SubtitleAlignmentPanel panel(p.inputs());
  alignmentShow(&panel);
  alignmentClick(&panel, "alignment-primary");
  ASSERT_TRUE(test::waitUntil([&] { return p.rig.alignment->phase() == AlignmentPhase::review; }));
  EXPECT_EQ(alignmentLabel(&panel, "alignment-status"), "More evidence needed");
  EXPECT_EQ(alignmentLabel(&panel, "alignment-metric-offset"), "-2.50 s");
  EXPECT_FALSE(alignmentLabel(&panel, "alignment-unsafe").isEmpty());
  EXPECT_FALSE(alignmentFind(&panel, "alignment-preview"));
  EXPECT_FALSE(alignmentFind(&panel, "alignment-anchor-3500"));
  EXPECT_TRUE(alignmentFind(&panel, "alignment-retry"));
  EXPECT_EQ(alignmentFind<QPushButton>(&panel, "alignment-primary")->text(), "Start alignment");
}

TEST(SubtitleAlignmentPanel, MatchingShowsProgressAndCancelAndSurvivesAReopen) {
  // The matching runs on the pool and may start only after the test has ended, so what holds
  // it must outlive the test.
  auto release = std::make_shared<QSemaphore>();
  // The aligner blocks until a permit is released, which holds the controller in the matching
  // phase for as long as the checks need it.
  AlignmentPanelRig p([release](QString source, QString reference, qint64 ms) {
    release->acquire();
    return alignReference(source, reference, ms);
  });
  // Declared after the rig, so it runs before the rig is destroyed, also when an ASSERT leaves the
  // test early. It gives more permits than the single acquire of one matching needs.
  const auto releaseAtEnd = qScopeGuard([release] { release->release(8); });
  p.loadPair();
  auto state = std::make_shared<SubtitleAlignmentPanelState>();
  auto panel = std::make_unique<SubtitleAlignmentPanel>(p.inputs(), state);
  alignmentShow(panel.get());
  alignmentClick(panel.get(), "alignment-primary");
  ASSERT_TRUE(
      test::waitUntil([&] { return p.rig.alignment->phase() == AlignmentPhase::matching; }));
  // The first view is gone before the second is built, so progress and the Cancel button can only
  // come from the controller, which kept matching in between.
  panel.reset();  // closed while matching
  panel = std::make_unique<SubtitleAlignmentPanel>(p.inputs(), state);
  alignmentShow(panel.get());
  EXPECT_TRUE(alignmentFind<QProgressBar>(panel.get(), "alignment-progress"));
  EXPECT_EQ(alignmentLabel(panel.get(), "alignment-phase-note"),
            "Matching dialogue and validating timing…");
  EXPECT_EQ(alignmentFind<QPushButton>(panel.get(), "alignment-primary")->text(), "Cancel");
  EXPECT_FALSE(alignmentFind<QComboBox>(panel.get(), "alignment-source")->isEnabled());
  EXPECT_FALSE(alignmentFind<QPushButton>(panel.get(), "alignment-add")->isEnabled());
  EXPECT_FALSE(alignmentFind(panel.get(), "alignment-reference"));
  // Checked without a wait: cancelling must bring the phase back to idle at once, although the
  // aligner itself is still blocked on the semaphore.
  alignmentClick(panel.get(), "alignment-primary");
  EXPECT_EQ(p.rig.alignment->phase(), AlignmentPhase::idle);
}

TEST(SubtitleAlignmentPanel, ManualStepsShowTheDelayAndTheirHistory) {
  AlignmentPanelRig p;
  SubtitleAlignmentPanel panel(p.inputs());
  alignmentShow(&panel);
  alignmentClick(&panel, "alignment-tab-1");
  EXPECT_EQ(panel.panelState().tab, 1);
  EXPECT_EQ(alignmentLabel(&panel, "alignment-delay-value"), "0.00 s");
  // The object name ends in the signed step, so step -1 gives a double hyphen. The caption uses
  // U+2212, the true minus sign, not the ASCII hyphen.
  EXPECT_EQ(alignmentFind<QPushButton>(&panel, "alignment-delay--1")->text(), "\u2212 0.25 s");
  alignmentClick(&panel, "alignment-delay-1");
  ASSERT_TRUE(test::waitUntil(
      [&] { return p.rig.alignment->manualHistory().size() == 1 && !p.rig.alignment->busy(); }));
  alignmentClick(&panel, "alignment-delay-1");
  ASSERT_TRUE(test::waitUntil(
      [&] { return p.rig.alignment->manualHistory().size() == 2 && !p.rig.alignment->busy(); }));
  EXPECT_EQ(alignmentLabel(&panel, "alignment-delay-value"), "+0.50 s");
  EXPECT_TRUE(alignmentFind(&panel, "alignment-manual-original"));
  alignmentClick(&panel, "alignment-tab-2");
  // Newest first: each entry holds the total after its step, 0.25 + 0.25 = +0.50 above the first
  // +0.25.
  const auto entries = panel.findChildren<QLabel*>("alignment-history-entry");
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0]->text(), "Manual offset · +0.50 s");
  EXPECT_EQ(entries[1]->text(), "Manual offset · +0.25 s");
  EXPECT_TRUE(alignmentFind(&panel, "alignment-history-original"));

  p.delays = false;  // no engine: no steps
  // Changing the flag tells the panel nothing; the switch of tab rebuilds it and has
  // supportsDelays asked again.
  alignmentClick(&panel, "alignment-tab-1");
  EXPECT_FALSE(alignmentFind<QPushButton>(&panel, "alignment-delay-1")->isEnabled());
  EXPECT_FALSE(alignmentFind<QPushButton>(&panel, "alignment-delay--1")->isEnabled());
  EXPECT_FALSE(alignmentFind<QPushButton>(&panel, "alignment-reset-offset")->isEnabled());
}

// A failed pick must leave the reference unset and end the picking state so that the button can be
// pressed again; the next successful pick also removes the failure note.
TEST(SubtitleAlignmentPanel, TheReferenceDialogSetsTheReferenceOrReportsItsFailure) {
  AlignmentPanelRig p;
  SubtitleAlignmentPanel panel(p.inputs());
  alignmentShow(&panel);
  p.pick = [] { return alignmentPickFails(); };
  alignmentClick(&panel, "alignment-reference");
  ASSERT_TRUE(
      test::waitUntil([&] { return alignmentFind(&panel, "alignment-pick-failed") != nullptr; }));
  EXPECT_FALSE(panel.panelState().picking);
  EXPECT_FALSE(p.rig.alignment->reference());
  const QUrl chosen = p.rig.file("reference.srt", test::alignmentRigReference());
  p.pick = [chosen] { return alignmentPickFile(chosen); };
  alignmentClick(&panel, "alignment-reference");
  ASSERT_TRUE(test::waitUntil([&] { return p.rig.alignment->reference() == chosen; }));
  EXPECT_FALSE(alignmentFind(&panel, "alignment-pick-failed"));
}

// Minutes are padded to two digits but never carried into hours: 62,500 ms is 1 × 60,000 + 2,500,
// and 4,500,000 / 60,000 gives 75. The last two codes share one note, and a null context is
// expected to give the English text.
TEST(SubtitleAlignmentPanel, FormsOfAnchorTimesAndErrorNotes) {
  EXPECT_EQ(SubtitleAlignmentPanel::anchorTime(4502500), "75:02.500");
  EXPECT_EQ(SubtitleAlignmentPanel::anchorTime(62500), "01:02.500");
  EXPECT_EQ(SubtitleAlignmentPanel::anchorTime(4500000), "75:00.000");
  const std::pair<const char*, AlignmentPanelText> notes[] = {
      {"choose_files", AlignmentPanelText::ChooseFiles},
      {"insufficient_evidence", AlignmentPanelText::InsufficientEvidence},
      {"apply_failed", AlignmentPanelText::ApplyFailed},
      {"source_changed", AlignmentPanelText::SourceChanged},
      {"too_large", AlignmentPanelText::ReadFailed},
      {"invalid_utf8", AlignmentPanelText::ReadFailed},
  };
  for (const auto& [code, text] : notes)
    EXPECT_EQ(SubtitleAlignmentPanel::errorText(nullptr, code), alignmentPanelText(text, "en"))
        << code;
}

TEST(SubtitleAlignmentPanel, ScreenshotsOfAResultInEnglishAndTraditionalChinese) {
  struct Shot {
    const char* locale;
    Brightness brightness;
    const char* name;
  };
  const Shot shots[] = {{"en", Brightness::Dark, "alignment_result_en_dark"},
                        {"zh_Hant", Brightness::Dark, "alignment_result_zh_Hant_dark"},
                        {"en", Brightness::Light, "alignment_result_en_light"},
                        {"zh_Hant", Brightness::Light, "alignment_result_zh_Hant_light"}};
  for (const Shot& shot : shots) {
    // Set before the host and the panel exist, because the panel takes its texts while it is being
    // built.
    test::ScopedLocale locale(shot.locale);
    test::UiHost host(shot.brightness, shot.locale);
    host.resize(360, 900);  // the side panel's width
    AlignmentPanelRig p;
    p.loadPair();
    auto* surface = new PlayerGlass(new SubtitleAlignmentPanel(p.inputs()), QMargins(), 0);
    host.showPage(surface);
    p.rig.align();
    ASSERT_EQ(p.rig.alignment->phase(), AlignmentPhase::result);
    // With false the candidate is only previewed, not applied, as the status expected below shows.
    ASSERT_TRUE(test::run(p.rig.alignment->useCandidate(false)));
    // Delivers queued events, such as a pending rebuild, before the label is read and the picture
    // taken.
    QCoreApplication::processEvents();
    EXPECT_EQ(alignmentLabel(surface, "alignment-status"),
              alignmentPanelText(AlignmentPanelText::Previewing, shot.locale));
    test::screenshot(&host, shot.name);
  }
}
