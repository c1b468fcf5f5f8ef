/*
 * Builds the collapsible view of one tool call and keeps it in step with the call, its background
 * task and the pending confirmation. Each new part, theme or language goes through rebuild(),
 * which fills the header, hands the disclosure a callback that builds the body, and puts the
 * confirmation and progress blocks below it. Two things change without a rebuild: the
 * coordinator's changes refresh only Approve and Cancel, and a task's status change refreshes only
 * the mark. part_ is the shared state they all read, while busy_ lets one media row open at a
 * time. Summary and details come from buildBody().
 */
#include "features/assistant/chat/ai_tool_execution_card.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

#include "capabilities/assistant/tools/assistant_module.h"
#include "core/util/logging.h"
#include "features/assistant/chat/ai_message_views.h"
#include "features/assistant/chat/ai_tool_execution_card_parts.h"
#include "features/assistant/chat/ai_tool_labels.h"
#include "ui/components/app_button.h"
#include "ui/components/app_toast.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl::assistant {

namespace {

// A position in media: m:ss, or h:mm:ss from an hour.
QString cardClock(qint64 ms) {
  // Negative positions count as zero, so the clock never shows a minus sign.
  const qint64 seconds = std::max<qint64>(0, ms) / 1000;
  // Minutes are padded to two digits only when an hour stands before them: 65000 ms gives "1:05",
  // and 3725000 ms is 3725 s, so 62 % 60 = 2 minutes and 5 seconds, shown as "1:02:05".
  const QString minutesAndSeconds =
      QStringLiteral("%1:%2")
          .arg(seconds / 60 % 60, seconds >= 3600 ? 2 : 1, 10, QLatin1Char('0'))
          .arg(seconds % 60, 2, 10, QLatin1Char('0'));
  return seconds >= 3600 ? QString::number(seconds / 3600) + QLatin1Char(':') + minutesAndSeconds
                         : minutesAndSeconds;
}

}  // namespace

AiToolExecutionCard::AiToolExecutionCard(AiChatPart part, AiToolCardInputs inputs, QWidget* parent)
    : QWidget(parent), part_(std::move(part)), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("ai-tool-card"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(6);
  AiDisclosure::Options options;
  options.fillTitle = true;
  disclosure_ = new AiDisclosure(std::move(options), this);
  column_->addWidget(disclosure_);
  // Without a coordinator the connection stays empty, the later disconnect does nothing, and
  // decisionOpen() keeps both buttons disabled.
  if (inputs_.coordinator)
    coordinatorChanges_ = connect(inputs_.coordinator, &ConversationCoordinator::changed, this,
                                  &AiToolExecutionCard::refreshDecisionButtons);
  holdShownOutput();
  rebuild();
}

// The connection is cut first, so nothing a release sets off can reach refreshDecisionButtons() on
// a card being destroyed. An empty release is skipped, because calling an empty std::function
// throws, and a throw out of a destructor ends the program.
AiToolExecutionCard::~AiToolExecutionCard() {
  disconnect(coordinatorChanges_);
  for (auto& [task, release] : heldOutputs_)
    if (release) release();
}

// Holds taken for an earlier part are kept: heldOutputs_ only grows until the card is destroyed,
// even if the new part names another task.
void AiToolExecutionCard::setPart(AiChatPart part) {
  part_ = std::move(part);
  holdShownOutput();
  rebuild();
}

// A task's output stays while the card that names it is shown: the user may still ask about it.
void AiToolExecutionCard::holdShownOutput() {
  if (!inputs_.holdTaskOutput) return;
  const std::optional<QString> task = cardString(part_.data, "task_id");
  // One hold per task id. Asking again on each revision would take a second hold whose release
  // emplace() drops, since the key is already there, and that hold could never be given back.
  if (!task || heldOutputs_.count(*task)) return;
  heldOutputs_.emplace(*task, inputs_.holdTaskOutput(*task));
}

void AiToolExecutionCard::applyTheme(const AppTheme&) { rebuild(); }

// Texts are looked up when the widgets are built, so a new language needs them built again.
void AiToolExecutionCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void AiToolExecutionCard::rebuild() {
  // A part without a phase is shown as finished successfully; updateMark() makes the same choice.
  const AiToolPhase phase = part_.phase.value_or(AiToolPhase::success);
  // The owner's title is asked for only when the labels have no text for this tool in the current
  // language. If it gives none or an empty one, title() supplies the fallback.
  std::optional<QString> named =
      part_.toolName && inputs_.toolTitle &&
              aiToolTitleText(*part_.toolName, aiChatLocaleName(this)).isEmpty()
          ? inputs_.toolTitle(*part_.toolName)
          : std::nullopt;
  const QString toolTitle = named && !named->isEmpty() ? *named : title(this, part_);
  disclosure_->setTitle(AiToolLabels::toolStep(this, phase, toolTitle));
  disclosure_->setActive(phase == AiToolPhase::preparing || phase == AiToolPhase::running);
  disclosure_->setTitleAccessory(
      phase == AiToolPhase::running ? new AiElapsed(part_.turn.activitySince) : nullptr);

  // Forgetting the shown phase makes updateMark() build a new mark even if the phase is the same;
  // otherwise a theme change would leave the old colours.
  markPhase_.reset();
  updateMark();

  // The buttons of a waiting call stand where the chevron would.
  approve_ = nullptr;
  // The old buttons are about to be replaced, so both pointers are dropped first; without a
  // confirmation they stay null and refreshDecisionButtons() skips them.
  cancel_ = nullptr;
  if (part_.confirmation) {
    auto* buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("ai-tool-decision"));
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    approve_ = new AppButton(cardText(this, AiChatViewText::Approve), AppButtonVariant::Primary);
    approve_->setObjectName(QStringLiteral("ai-tool-approve"));
    approve_->setButtonHeight(32);
    cancel_ = new AppButton(cardText(this, AiChatViewText::Cancel), AppButtonVariant::Ghost);
    cancel_->setObjectName(QStringLiteral("ai-tool-cancel"));
    cancel_->setButtonHeight(32);
    connect(approve_, &QAbstractButton::clicked, this, [this] { decide(true); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { decide(false); });
    row->addWidget(cancel_);
    row->addWidget(approve_);
    disclosure_->setTrailing(buttons);
  } else {
    disclosure_->setTrailing(nullptr);
  }
  // New buttons start enabled, so this must follow their creation: a part may still carry a
  // question that was already answered.
  refreshDecisionButtons();

  // The body only when it has something to show; built again when it is open.
  QPointer<AiToolExecutionCard> self(this);
  // The callback outlives this call and may run when the disclosure opens, hence the guarded
  // pointer. hasSummary() and hasDetails() must match what buildSummary() and buildDetails() would
  // produce, or the card would open on nothing.
  if (hasSummary() || hasDetails()) {
    disclosure_->setBody([self]() -> QWidget* { return self ? self->buildBody() : nullptr; });
  } else {
    disclosure_->setBody({});
  }
  rebuildConfirmation();
}

// The mark of the call, or of the task it started once that has ended otherwise: a task that
// failed never shows a success mark.
void AiToolExecutionCard::updateMark() {
  const AppTheme& theme = AppTheme::of(this);
  AiToolPhase phase = part_.phase.value_or(AiToolPhase::success);
  // Only a successful call looks at its task, since a call can succeed in starting a transfer that
  // fails later. The live record wins over the stored one: stored "running" with live "failed"
  // gives the failed mark.
  if (phase == AiToolPhase::success) {
    const std::optional<QString> task = cardString(part_.data, "task_id");
    std::optional<OrderedJson> live =
        task && inputs_.transfers ? inputs_.transfers->task(*task) : std::nullopt;
    const std::optional<QString> status =
        task ? cardString(live ? *live : part_.data, "status") : std::nullopt;
    if (status == QLatin1String("failed") || status == QLatin1String("interrupted"))
      phase = AiToolPhase::failed;
    else if (status == QLatin1String("cancelled"))
      phase = AiToolPhase::cancelled;
  }
  // Status changes can arrive while the mark is already right; returning here keeps a turning
  // spinner from being replaced and starting over.
  if (markPhase_ == phase) return;
  markPhase_ = phase;
  QWidget* leading = nullptr;
  if (phase == AiToolPhase::preparing || phase == AiToolPhase::running) {
    leading = new AiSpinner(14);
  } else {
    // These defaults are the failed look. A cancelled call keeps the same icon and colour at 70 %
    // opacity.
    AppIcon icon = AppIcon::CircleX;
    QColor color = theme.colors.destructive;
    if (phase == AiToolPhase::success) {
      icon = AppIcon::CircleCheck;
      color = AppSemanticColors::of(this).success;
    } else if (phase == AiToolPhase::waiting) {
      icon = kAiClockIcon;
      color = theme.colors.mutedForeground;
    } else if (phase == AiToolPhase::cancelled) {
      color.setAlphaF(0.7f);
    }
    auto* mark = new IconView(icon, 14);
    mark->setColor(color);
    leading = mark;
  }
  leading->setObjectName(QStringLiteral("ai-tool-mark"));
  disclosure_->setLeading(leading);
}

// Both blocks are removed and built anew from part_, so a phase that no longer needs one leaves
// nothing behind. Confirmation is added before progress, which fixes their order under the
// disclosure.
void AiToolExecutionCard::rebuildConfirmation() {
  if (confirmation_) retireWidget(confirmation_);
  confirmation_ = nullptr;
  if (progress_) retireWidget(progress_);
  progress_ = nullptr;
  if (part_.confirmation) {
    confirmation_ = new QWidget(this);
    confirmation_->setObjectName(QStringLiteral("ai-tool-confirmation"));
    auto* layout = new QVBoxLayout(confirmation_);
    layout->setContentsMargins(22, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(cardLine(cardText(this, AiChatViewText::ConfirmChange),
                               QStringLiteral("ai-tool-confirm-title")));
    // One kind of question is shown: a save goes before an upload, and the tool's own description
    // is used only when there is neither. Inserted names are cut at 160 characters to keep the
    // question readable.
    if (const std::optional<SaveDestination>& save = part_.confirmation->save) {
      // What is written where, in the user's words: not the model-facing description.
      QString text = cardText(this, save->fileName.isEmpty() ? AiChatViewText::ConfirmSaveDownload
                                                             : AiChatViewText::ConfirmSaveFile);
      text.replace(QStringLiteral("{file}"), save->fileName.left(160))
          .replace(QStringLiteral("{folder}"), save->folder.left(160))
          .replace(QStringLiteral("{source}"), save->source.left(160));
      layout->addWidget(cardLine(text, QStringLiteral("ai-tool-confirm-save")));
    } else if (const std::optional<UploadQuestion>& upload = part_.confirmation->upload) {
      QString range = cardText(this, AiChatViewText::UploadWholeMedia);
      // Without a range the question speaks of the whole media; 65000 to 3725000 ms reads "1:05 –
      // 1:02:05".
      if (upload->rangeMs)
        range = cardClock(upload->rangeMs->first) + QStringLiteral(" \u2013 ") +
                cardClock(upload->rangeMs->second);
      QString text = cardText(this, AiChatViewText::ConfirmUpload);
      text.replace(QStringLiteral("{media}"), upload->media.left(160))
          .replace(QStringLiteral("{range}"), range)
          .replace(QStringLiteral("{service}"), upload->service.left(160))
          .replace(QStringLiteral("{host}"), upload->host.left(160));
      layout->addWidget(cardLine(text, QStringLiteral("ai-tool-confirm-upload")));
      if (upload->plainHttp)
        layout->addWidget(cardLine(cardText(this, AiChatViewText::UploadPlainHttp),
                                   QStringLiteral("ai-tool-confirm-plain-http")));
    } else if (inputs_.coordinator && part_.toolName) {
      if (const RegisteredTool* tool = inputs_.coordinator->registry().find(*part_.toolName))
        layout->addWidget(cardLine(tool->description(),
                                   QStringLiteral("ai-tool-confirm-description"),
                                   AppTextRole::Muted));
    }
    // The raw detail is added only when no worded save or upload question already says what will
    // happen.
    if (!part_.confirmation->save && !part_.confirmation->upload && part_.confirmation->detail &&
        !part_.confirmation->detail->isEmpty())
      layout->addWidget(cardLine(safe(OrderedJson(part_.confirmation->detail->toStdString())),
                                 QStringLiteral("ai-tool-confirm-detail"), AppTextRole::Muted));
    column_->addWidget(confirmation_);
  }
  if (part_.phase == AiToolPhase::running && part_.progress) {
    progress_ = new QWidget(this);
    progress_->setObjectName(QStringLiteral("ai-tool-progress"));
    auto* layout = new QVBoxLayout(progress_);
    layout->setContentsMargins(22, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(cardLine(AiToolLabels::progress(this, *part_.progress),
                               QStringLiteral("ai-tool-progress-text"), AppTextRole::Muted));
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("ai-tool-progress-bar"));
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    // The fraction is mapped to thousandths and clamped first: 0.25 sets 250, and 1.7 sets 1000. A
    // missing or non-numeric value gives a bar without a position.
    const auto fraction =
        part_.progress->is_object() ? part_.progress->find("progress") : part_.progress->end();
    if (part_.progress->is_object() && fraction != part_.progress->end() && fraction->is_number()) {
      bar->setRange(0, 1000);
      bar->setValue(int(std::clamp(fraction->get<double>(), 0.0, 1.0) * 1000));
    } else {
      bar->setRange(0, 0);  // indeterminate
    }
    layout->addWidget(bar);
    column_->addWidget(progress_);
  }
}

bool AiToolExecutionCard::decisionOpen() const {
  if (!part_.confirmation || !inputs_.coordinator) return false;
  const PendingConfirmation* pending = inputs_.coordinator->pendingConfirmation();
  // The same question, still unanswered: a decided or replaced one never takes an answer here.
  return pending && pending->decision && pending->decision == part_.confirmation->decision &&
         !pending->decision->future().isFinished();
}

void AiToolExecutionCard::refreshDecisionButtons() {
  const bool open = decisionOpen();
  if (approve_) approve_->setEnabled(open);
  if (cancel_) cancel_->setEnabled(open);
}

void AiToolExecutionCard::decide(bool approved) {
  // Checked again at the click, because the question may have been answered or replaced since the
  // buttons were last refreshed.
  if (!decisionOpen()) return;
  // Copied before the call, as the coordinator's change may lead to a new part while the answer is
  // being handled.
  const QString id = part_.confirmation->executionId;
  inputs_.coordinator->decide(approved, id);
  refreshDecisionButtons();
}

void AiToolExecutionCard::refreshPlayButtons() {
  // Buttons of a body that has since been destroyed read as null here and are skipped.
  for (const QPointer<AppButton>& play : playButtons_)
    if (play) play->setEnabled(!busy_);
}

// Opens one media row, with all Play buttons disabled meanwhile. The row is taken by value so that
// it lives in the coroutine, not in the button's handler. A missing openMedia and a thrown error
// end in the same toast.
QCoro::Task<void> AiToolExecutionCard::runAction(OrderedJson row) {
  QPointer<AiToolExecutionCard> self(this);
  if (busy_) co_return;
  busy_ = true;
  refreshPlayButtons();
  bool failed = !inputs_.openMedia;
  if (!failed) {
    // A local copy keeps the callable and what it captured alive while the task is suspended, even
    // if the card and its inputs_ are destroyed.
    const std::function<QCoro::Task<void>(OrderedJson)> open = inputs_.openMedia;
    QCoro::Task<void> opening = open(row);
    try {
      co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& e) {
      CDL_DEBUG("assistant") << "The chat could not open the media:" << e.what();
      failed = true;
    }
  }
  // The card may have gone during the wait, so no member may be touched before this check.
  if (!self) co_return;
  if (failed)
    showAppToast(this, cardText(this, AiChatViewText::ActionUnavailable), FeedbackKind::Error);
  busy_ = false;
  refreshPlayButtons();
}

}  // namespace cdl::assistant
