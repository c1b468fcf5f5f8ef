/*
 * Rebuilds the results column of the page from the current run state and the page's own save and
 * format state. The old widgets are taken out first, then cards are added top to bottom: status,
 * audio, subtitles and debug rows. The audio and subtitle cards depend on the run state holding an
 * audio result or a transcript, while the other two are made for any run. Format, save and export
 * buttons call back into page methods, so nothing is saved or exported while building. At the end
 * the cards are shown and the theme is sent through the column.
 */
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "core/async/detach.h"
#include "features/library/view/audio_subtitle_debug_format.h"
#include "features/library/view/audio_subtitle_debug_page.h"
#include "features/library/view/audio_subtitle_debug_views.h"
#include "l10n/audio_subtitle_debug_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"

// The sections of the shown run: status, audio, subtitles and debug rows.

namespace cdl {

using ADT = AudioSubtitleDebugText;

namespace {

// Badges follow this order, whatever the order of the keys in stageMs. A stage left out here gets
// no badge, though its time would still be listed among the debug rows.
const AsrStage kDebugStages[] = {AsrStage::preparing, AsrStage::extracting,   AsrStage::uploading,
                                 AsrStage::queued,    AsrStage::transcribing, AsrStage::formatting};

// Keeps "no time stored" apart from a stored time of 0: the first gives nullopt, the second a
// value that the badge shows as 0.0s.
std::optional<int64_t> stageEntry(const SubtitleRunState& state, const QString& name) {
  const auto found = state.stageMs.constFind(name);
  if (found == state.stageMs.constEnd()) return std::nullopt;
  return *found;
}

}  // namespace

// Without a run the column is emptied and stays blank, because the clearing comes before the check
// of runState_. Each call makes new widgets, so a text selection or scroll position inside the old
// segment list or preview is not carried over.
void AudioSubtitleDebugPage::rebuildResults() {
  // takeAt hands over the layout item but not the widget it refers to, so the two are disposed of
  // separately: the widget through retireWidget, the item by the delete. Taking index 0 until it
  // yields null empties the layout without index arithmetic.
  while (QLayoutItem* item = resultsLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) retireWidget(w);
    delete item;
  }
  if (!runState_) return;
  const SubtitleRunState& state = *runState_;
  // Status.
  DebugCard* status = card(QStringLiteral("asr-section-status"));
  status->setTitle(text(int(ADT::Status)));
  QString line;
  switch (state.status) {
    case SubtitleRunStatus::running:
      line = debugStageLabel(this, state.stage);
      break;
    case SubtitleRunStatus::succeeded:
      line = text(int(ADT::Finished));
      break;
    case SubtitleRunStatus::failed:
      // A failed run that carries no error code is worded as internal_error, so the {reason}
      // placeholder does not reach the user.
      line =
          text(int(ADT::FailedWith))
              .replace(QStringLiteral("{reason}"),
                       debugReason(this, state.error.value_or(QStringLiteral("internal_error"))));
      break;
    case SubtitleRunStatus::cancelling:
      line = text(int(ADT::Cancelling));
      break;
    case SubtitleRunStatus::cancelled:
      line = text(int(ADT::Cancelled));
      break;
  }
  AppText* statusText = addText(status->body(), QStringLiteral("asr-status"), int(AppTextRole::P));
  statusText->setText(line);
  // Needs both values, since the text names a done and a total time. It does not depend on the run
  // being active, so the line stays after the end for as long as the state keeps them.
  if (state.completedAudioMs && state.totalAudioMs) {
    AppText* chunks =
        addText(status->body(), QStringLiteral("asr-chunk-progress"), int(AppTextRole::Muted));
    chunks->setText(text(int(ADT::ChunkProgress))
                        .replace(QStringLiteral("{done}"), debugClock(*state.completedAudioMs))
                        .replace(QStringLiteral("{total}"), debugClock(*state.totalAudioMs)));
  }
  if (state.active()) {
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("asr-progress"));
    bar->setTextVisible(false);
    bar->setMaximumHeight(6);
    // The bar counts in thousandths: 30 processed of 120 gives 0.25 and a value of 250. Requiring
    // a total of at least 1 rules out a division by zero, and the clamp keeps a processed count
    // above the total at 1000.
    if (state.total && *state.total >= 1 && state.processed) {
      bar->setRange(0, 1000);
      bar->setValue(
          int(std::clamp(double(*state.processed) / double(*state.total), 0.0, 1.0) * 1000));
    } else {
      // An equal minimum and maximum of 0 makes Qt draw a busy indicator, used while the share
      // done is unknown.
      bar->setRange(0, 0);
    }
    status->body()->addWidget(bar);
  }
  auto* badges = new FlowLayout(nullptr, 8, 8);
  for (AsrStage stage : kDebugStages) {
    const std::optional<int64_t> ms = stageEntry(state, asrStageName(stage));
    // A stage earns a badge by having a stored time or by being the current one. Stages that were
    // skipped or not reached yet stay out.
    if (!ms && !(state.stage == stage)) continue;
    // Milliseconds become seconds with one decimal, so 2340 reads 2.3s. The current stage without
    // a time yet shows an ellipsis instead.
    const QString seconds =
        ms ? QString::number(double(*ms) / 1000, 'f', 1) + QLatin1Char('s') : QStringLiteral("…");
    auto* badge =
        new AppText(debugStageLabel(this, stage) + QLatin1Char(' ') + seconds, AppTextRole::Small);
    badge->setObjectName(QStringLiteral("asr-stage-") + asrStageName(stage));
    badge->setContentsMargins(8, 3, 8, 3);
    badge->setStyleSheet(QStringLiteral("border: 1px solid palette(mid); border-radius: 6px;"));
    badges->addWidget(badge);
  }
  status->body()->addLayout(badges);
  resultsLayout_->addWidget(status);

  // Audio result.
  if (state.audio) {
    const AudioResult& audio = *state.audio;
    DebugCard* audioCard = card(QStringLiteral("asr-section-audio"));
    audioCard->setTitle(text(int(ADT::AudioResult)));
    QVBoxLayout* body = audioCard->body();
    body->addWidget(debugRow(text(int(ADT::RowTrack)),
                             QStringLiteral("#") + QString::number(audio.trackIndex)));
    body->addWidget(debugRow(text(int(ADT::RowFormat)),
                             QString::number(audio.sampleRate) + QStringLiteral(" Hz · ") +
                                 QString::number(audio.channels) + QStringLiteral(" ch") +
                                 QStringLiteral(" · PCM s16 WAV")));
    body->addWidget(debugRow(text(int(ADT::RowDuration)), debugClock(audio.durationMs),
                             QStringLiteral("asr-audio-duration")));
    body->addWidget(debugRow(text(int(ADT::RowSize)), debugBytes(audio.bytes)));
    // The empty label keeps its fixed width in debugRow, so this text lines up with the values
    // above it.
    if (audio.reused)
      body->addWidget(debugRow(QString(), text(int(ADT::Reused)), QStringLiteral("asr-reused")));
    resultsLayout_->addWidget(audioCard);
  }

  // Subtitles.
  if (state.transcript) {
    const Transcript& transcript = *state.transcript;
    DebugCard* subtitles = card(QStringLiteral("asr-section-subtitles"));
    subtitles->setTitle(text(int(ADT::Subtitles)));
    QVBoxLayout* body = subtitles->body();
    // A transcript without segments ends the card with a note: no preview, format, save or export
    // controls are made for it.
    if (transcript.segments.empty()) {
      addText(body, QStringLiteral("asr-empty"), int(AppTextRole::Muted))
          ->setText(text(int(ADT::NoSpeech)));
    } else {
      AppText* rangeLine = addText(body, QStringLiteral("asr-range"), int(AppTextRole::Muted));
      // The start and end of the range are filled in only for a partial transcript; the
      // whole-media text is used as it is.
      rangeLine->setText(
          transcript.wholeMedia
              ? text(int(ADT::WholeEpisode))
              : text(int(ADT::Partial))
                    .replace(QStringLiteral("{start}"), debugClock(transcript.rangeStartMs))
                    .replace(QStringLiteral("{end}"), debugClock(transcript.rangeEndMs)));
      auto* segments = new QScrollArea;
      segments->setObjectName(QStringLiteral("asr-segments"));
      segments->setAccessibleName(text(int(ADT::Segments)));
      // Lets the list follow the width of the viewport, so long segments wrap.
      segments->setWidgetResizable(true);
      segments->setFrameShape(QFrame::NoFrame);
      segments->setMaximumHeight(260);
      auto* list = new QWidget;
      auto* listLayout = new QVBoxLayout(list);
      listLayout->setContentsMargins(0, 0, 0, 0);
      listLayout->setSpacing(4);
      const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      int index = 0;
      for (const TranscriptSegment& segment : transcript.segments) {
        auto* row = new QWidget(list);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(12);
        auto* time = new AppText(
            debugClock(segment.startMs) + QStringLiteral(" → ") + debugClock(segment.endMs),
            AppTextRole::Small, row);
        QFont timeFont = time->font();
        // Puts the fixed-width family first so the times of all rows line up. The earlier families
        // stay behind it as fallbacks for glyphs it lacks, such as the arrow.
        timeFont.setFamilies(QStringList{fixed.family()} + timeFont.families());
        time->setFont(timeFont);
        rowLayout->addWidget(time, 0, Qt::AlignTop);
        auto* words = new AppText(segment.text, AppTextRole::P, row);
        // Numbering starts at 0 on each rebuild and follows transcript order; the service test
        // looks up asr-segment-0 by this name.
        words->setObjectName(QStringLiteral("asr-segment-%1").arg(index++));
        words->setWordWrap(true);
        words->setTextInteractionFlags(Qt::TextSelectableByMouse);
        rowLayout->addWidget(words, 1);
        listLayout->addWidget(row);
      }
      // Takes up the spare height, so a few short rows stay at the top instead of spreading out.
      listLayout->addStretch(1);
      // The scroll area takes ownership of the list here. The list already has its layout at this
      // point, which Qt needs to size and show it.
      segments->setWidget(list);
      body->addWidget(segments);

      auto* formats = new QHBoxLayout;
      for (SubtitleFormat format : {SubtitleFormat::srt, SubtitleFormat::vtt}) {
        const QString name = subtitleFormatExtension(format);
        // The chosen format is marked twice, by the outline variant for the eye and by the checked
        // state below.
        auto* button = new AppButton(name.toUpper(), format == format_ ? AppButtonVariant::Outline
                                                                       : AppButtonVariant::Ghost);
        button->setObjectName(QStringLiteral("asr-format-") + name);
        button->setCheckable(true);
        button->setChecked(format == format_);
        button->setAccessibleName(name.toUpper());
        // The format is captured by value because the loop variable is gone by the time of a
        // click. With the page as context object, Qt drops the connection when the page is
        // destroyed.
        connect(button, &QAbstractButton::clicked, this, [this, format] { chooseFormat(format); });
        formats->addWidget(button);
      }
      formats->addStretch(1);
      body->addLayout(formats);

      auto* preview = new QPlainTextEdit;
      preview->setObjectName(QStringLiteral("asr-preview"));
      preview->setAccessibleName(text(int(ADT::Preview)));
      preview->setReadOnly(true);
      preview->setFont(fixed);
      preview->setMaximumHeight(220);
      // Cues held by the run state win; otherwise they are built anew from the segments on each
      // rebuild.
      const std::vector<SubtitleCue> cues =
          state.cues ? *state.cues : buildCues(transcript.segments);
      try {
        // The throw is caught around the preview alone, so the save row and the debug card below
        // are still built.
        preview->setPlainText(serialize(cues, format_));
      } catch (const std::exception& error) {
        // Cues that fail their rules show why instead of a preview.
        preview->setPlainText(QString::fromUtf8(error.what()));
      }
      body->addWidget(preview);

      auto* saveRow = new QHBoxLayout;
      auto* saveButton = new AppButton(text(int(ADT::SaveSubtitle)), AppButtonVariant::Primary);
      saveButton->setObjectName(QStringLiteral("asr-save"));
      saveButton->setAccessibleName(text(int(ADT::SaveSubtitle)));
      // Blocks a second save while one is running or after one has succeeded. Both flags are read
      // once here, so this button does not follow later changes by itself.
      saveButton->setEnabled(!saved_ && !saving_);
      // The click handler returns without waiting for the save; detach takes the pending work
      // along with a label for it. Export below works the same way.
      connect(saveButton, &QAbstractButton::clicked, this,
              [this] { detach(save(), QStringLiteral("debug save")); });
      auto* exportButton = new AppButton(text(int(ADT::Export)), AppButtonVariant::Secondary);
      exportButton->setObjectName(QStringLiteral("asr-export"));
      exportButton->setAccessibleName(text(int(ADT::Export)));
      connect(exportButton, &QAbstractButton::clicked, this,
              [this] { detach(exportSubtitle(), QStringLiteral("debug export")); });
      saveRow->addWidget(saveButton);
      saveRow->addWidget(exportButton);
      saveRow->addStretch(1);
      body->addLayout(saveRow);
      if (saved_) {
        // Only a boolean true counts as partial. A missing key or a value of another type, such as
        // the number 1, is reported as a full save, and the type check keeps get<bool> from
        // failing on it.
        const auto partial = saved_->find("partial");
        const bool isPartial =
            partial != saved_->end() && partial->is_boolean() && partial->get<bool>();
        addText(body, QStringLiteral("asr-saved"), int(AppTextRole::P))
            ->setText(text(int(isPartial ? ADT::SavedPartial : ADT::Saved)));
      }
      addText(body, QStringLiteral("asr-unsaved-note"), int(AppTextRole::Muted))
          ->setText(text(int(ADT::UnsavedNote)));
    }
    resultsLayout_->addWidget(subtitles);
  }

  // Debug info.
  DebugCard* debug = card(QStringLiteral("asr-section-debug"));
  debug->setTitle(text(int(ADT::DebugInfo)));
  QVBoxLayout* body = debug->body();
  body->addWidget(debugRow(text(int(ADT::TaskId)), state.taskId, QStringLiteral("asr-task-id")));
  // Each fact may be absent, and an absent one adds no row. The language is wrapped by hand
  // because it lives inside the transcript, which may itself be missing.
  const std::pair<ADT, std::optional<QString>> facts[] = {
      {ADT::Backend, state.backend},
      {ADT::Model, state.modelId},
      {ADT::Engine, state.engineVersion},
      {ADT::Language,
       state.transcript ? std::optional<QString>(state.transcript->language) : std::nullopt},
      {ADT::RemoteJob, state.remoteJobId}};
  for (const auto& [id, value] : facts)
    if (value) body->addWidget(debugRow(text(int(id)), *value));
  // Lists every stored time under its raw key and in whole milliseconds, where the badges show
  // translated names and rounded seconds.
  for (auto entry = state.stageMs.cbegin(); entry != state.stageMs.cend(); ++entry)
    body->addWidget(debugRow(entry.key(), QString::number(entry.value()) + QStringLiteral(" ms")));
  // Shows the bare error code, while the status card words the same error for people.
  if (state.error)
    body->addWidget(debugRow(text(int(ADT::Error)), *state.error, QStringLiteral("asr-error")));
  resultsLayout_->addWidget(debug);
  // Qt shows widgets added through a layout to a visible parent only on a later event pass, so the
  // cards are shown explicitly to be visible at once.
  for (int i = 0; i < resultsLayout_->count(); ++i)
    if (QWidget* shown = resultsLayout_->itemAt(i)->widget()) shown->show();
  // Parts polished before they joined the page (inside the scrolled lists) take its theme now.
  broadcastTheme(results_);
}

}  // namespace cdl
