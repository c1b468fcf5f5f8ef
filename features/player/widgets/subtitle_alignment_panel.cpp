/*
 * Shows the panel that aligns a subtitle file to a reference, with tabs for the reference run, a
 * manual delay and the history. The widgets are a throwaway picture of the two controllers and the
 * shared panel state: when one of these emits changed, rebuild() discards the content and builds
 * it anew, carrying over the scroll position. Buttons call into the controllers and do not edit
 * the view, so what they show next comes from the following rebuild. Work that takes time runs as
 * detached coroutines, which may outlive the button or panel that started them and therefore hold
 * guarded pointers or shared state.
 */
#include "features/player/widgets/subtitle_alignment_panel.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "core/async/detach.h"
#include "features/player/controller/subtitle_alignment_controller.h"
#include "features/player/controller/subtitle_controller.h"
#include "features/player/model/playback_tools_state.h"
#include "features/player/widgets/player_style.h"
#include "l10n/alignment_panel_texts.h"

namespace cdl::player {

using APT = AlignmentPanelText;

namespace {

constexpr char32_t kAlignGlyphClose = 57778;   // x
constexpr char32_t kAlignGlyphUsable = 57894;  // circle-check
constexpr char32_t kAlignGlyphReview = 57747;  // triangle-alert

enum class AlignButtonKind { primary, outline, text };

// The #AARRGGBB form keeps the alpha channel in a style sheet; the text colour (250, 250, 250)
// becomes #fffafafa.
QString alignColor(const QColor& c) { return c.name(QColor::HexArgb); }

// Creates the button without a parent, so the caller has to put it in a layout, which adopts it.
// The context widget serves just to look up the theme and font, and the key becomes the object
// name by which the button can be found.
QPushButton* alignButton(QWidget* context, const QString& key, const QString& label,
                         AlignButtonKind kind, bool enabled, std::function<void()> action) {
  auto* button = new QPushButton(label);
  button->setObjectName(key);
  button->setAccessibleName(label);
  button->setEnabled(enabled);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(PlayerStyle::font(context, 13, QFont::Medium));
  const QString accent = alignColor(PlayerStyle::accent(context));
  const QString muted = alignColor(PlayerStyle::mutedText());
  QString style;
  switch (kind) {
    case AlignButtonKind::primary:
      style = QStringLiteral(
                  "QPushButton{background:%1;color:#0b0b0e;border:none;border-radius:8px;"
                  "padding:9px 12px;}QPushButton:disabled{background:#3a3a40;color:%2;}")
                  .arg(accent, muted);
      break;
    case AlignButtonKind::outline:
      style = QStringLiteral(
                  "QPushButton{background:transparent;color:%1;border:1px solid #4a4a52;"
                  "border-radius:8px;padding:7px 10px;}QPushButton:disabled{color:#6a6a72;"
                  "border-color:#2e2e34;}")
                  .arg(alignColor(PlayerStyle::text()));
      break;
    case AlignButtonKind::text:
      style = QStringLiteral(
                  "QPushButton{background:transparent;color:%1;border:none;padding:6px 4px;"
                  "text-align:left;}QPushButton:disabled{color:#6a6a72;}")
                  .arg(accent);
      break;
  }
  button->setStyleSheet(style);
  // An empty action is left unconnected, because calling an empty std::function throws. With the
  // button as context, the connection ends when the button is deleted.
  if (action) QObject::connect(button, &QPushButton::clicked, button, std::move(action));
  return button;
}

// Like alignButton(), returns a widget without a parent. The text doubles as the accessible name,
// and the colour goes through the palette, so the label needs no style sheet of its own.
QLabel* alignNote(QWidget* context, const QString& text, const QString& key = {},
                  const QColor& color = PlayerStyle::mutedText(), qreal size = 12) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setFont(PlayerStyle::font(context, size));
  label->setObjectName(key);
  label->setAccessibleName(text);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

QLabel* alignIcon(char32_t glyph, const QColor& color, int size) {
  auto* icon = new QLabel(QString::fromUcs4(&glyph, 1));
  icon->setFont(PlayerStyle::iconFont(size));
  QPalette palette = icon->palette();
  palette.setColor(QPalette::WindowText, color);
  icon->setPalette(palette);
  icon->setAccessibleName(QString());
  return icon;
}

// The style rule names the object because QLabel derives from QFrame: a plain QFrame selector
// would also draw the border around the labels inside the box.
QFrame* alignBox() {
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("alignment-box"));
  box->setStyleSheet(QStringLiteral(
      "QFrame#alignment-box{border:1px solid #34343a;border-radius:10px;background:#141418;}"));
  return box;
}

QString alignHistoryTime(const QDateTime& at) {
  return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Adapts a task with a bool result to the void task handed to detach(); the result is dropped,
// since the view learns the outcome from the controllers' changed signals. The lambda captures
// nothing and takes the task as a parameter, so the task lives in the coroutine frame and not in a
// lambda object that is gone after this call.
void alignRun(QCoro::Task<bool> task, const char* what) {
  auto dropped = [](QCoro::Task<bool> inner) -> QCoro::Task<void> { co_await std::move(inner); };
  detach(dropped(std::move(task)), QString::fromLatin1(what));
}

// Runs one file pick from start to end. The parameters are copied into the coroutine frame, so the
// shared state stays alive while the file dialog is open, even if the panel is destroyed
// meanwhile.
QCoro::Task<void> alignmentPanelPickSteps(std::shared_ptr<SubtitleAlignmentPanelState> state,
                                          QPointer<SubtitleAlignmentController> alignment,
                                          std::function<QCoro::Task<std::optional<QUrl>>()> pick) {
  // Two snapshots to compare after the wait. The epoch tells whether the panel was closed in
  // between, and the generation whether the alignment moved on to something else, in which case
  // the chosen file no longer belongs to it.
  const int epoch = state->shownEpoch;
  const int generation = alignment->generation();
  state->picking = true;
  state->pickFailed = false;
  // Triggers a rebuild, which disables the reference button while the pick is under way.
  state->notify();
  QCoro::Task<std::optional<QUrl>> picking = pick();
  std::optional<QUrl> chosen;
  bool failed = false;
  try {
    chosen = co_await std::move(picking);
  } catch (const std::exception&) {
    failed = true;
  }
  // A view count alone is not enough: if a pick starts at epoch 3 and the panel is closed and
  // reopened, there is a view again, but the epoch is 4 and the late answer is dropped.
  const bool shown = state->views > 0 && state->shownEpoch == epoch;
  // A cancelled pick leaves chosen empty and keeps the present reference. The controller is
  // checked again because it may have been deleted or disposed during the wait.
  if (shown && chosen && alignment && !alignment->disposed() &&
      alignment->generation() == generation)
    alignment->setReference(*chosen);
  // Leaves the flags alone once the panel was closed: viewRemoved() has already reset them, and a
  // pick started from the reopened panel may be using them now.
  if (!shown) co_return;
  if (failed) state->pickFailed = true;
  state->picking = false;
  state->notify();
}

}  // namespace

// Emits even when the tab stays the same. The tab buttons are checkable, so a click on the current
// one unchecks it, and the rebuild that follows checks it again.
void SubtitleAlignmentPanelState::setTab(int value) {
  tab = value;
  emit changed();
}

// The state may be shared by several views. When a second view is added before the first goes, the
// count falls from 2 to 1 and the tab and pick flags survive the change.
void SubtitleAlignmentPanelState::viewRemoved() {
  if (--views > 0) return;
  // The panel was closed: a reopened one starts afresh.
  tab = 0;
  picking = false;
  pickFailed = false;
  // Makes picks that are still waiting stale, so their results are ignored on return.
  ++shownEpoch;
}

SubtitleAlignmentPanel::SubtitleAlignmentPanel(SubtitleAlignmentPanelInputs inputs,
                                               std::shared_ptr<SubtitleAlignmentPanelState> state,
                                               QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), state_(std::move(state)) {
  // Without a shared state the panel makes its own, which then lasts no longer than the panel and
  // the work it started.
  if (!state_) state_ = std::make_shared<SubtitleAlignmentPanelState>();
  // Must be matched by viewRemoved() in the destructor; otherwise the count would not return to
  // zero and the state would not be reset on closing.
  state_->viewAdded();
  setObjectName(QStringLiteral("subtitle-alignment-panel"));
  setAccessibleName(alignmentPanelText(this, APT::Title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Three sources feed the same slot. A rebuild reads everything afresh, so it does not matter
  // which of them changed or in what order their signals arrive.
  connect(inputs_.alignment, &SubtitleAlignmentController::changed, this,
          &SubtitleAlignmentPanel::rebuild);
  connect(inputs_.subtitles, &SubtitleController::changed, this, &SubtitleAlignmentPanel::rebuild);
  connect(state_.get(), &SubtitleAlignmentPanelState::changed, this,
          &SubtitleAlignmentPanel::rebuild);
  rebuild();
}

SubtitleAlignmentPanel::~SubtitleAlignmentPanel() { state_->viewRemoved(); }

// Formats milliseconds as minutes, seconds and thousandths: 83456 gives 01:23.456. Minutes are not
// wrapped into hours, so 3725004 gives 62:05.004.
QString SubtitleAlignmentPanel::anchorTime(qint64 ms) {
  return QStringLiteral("%1:%2.%3")
      .arg(ms / 60000, 2, 10, QLatin1Char('0'))
      .arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'))
      .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// Maps the controller's error codes to translated texts. A code not listed here falls through to
// the general read failure, so a new code needs its own line to get its own message.
QString SubtitleAlignmentPanel::errorText(const QWidget* context, const QString& code) {
  if (code == QLatin1String("choose_files")) return alignmentPanelText(context, APT::ChooseFiles);
  if (code == QLatin1String("insufficient_evidence"))
    return alignmentPanelText(context, APT::InsufficientEvidence);
  if (code == QLatin1String("apply_failed")) return alignmentPanelText(context, APT::ApplyFailed);
  if (code == QLatin1String("source_changed"))
    return alignmentPanelText(context, APT::SourceChanged);
  return alignmentPanelText(context, APT::ReadFailed);
}

// Does nothing while another pick is open, while the alignment is locked or when no picker was
// supplied. The checks are repeated here although the button is disabled while picking, because
// the method does not depend on the button's state.
void SubtitleAlignmentPanel::pickReference() {
  if (state_->picking || inputs_.alignment->locked() || !inputs_.pickFile) return;
  detach(alignmentPanelPickSteps(state_, inputs_.alignment, inputs_.pickFile),
         QStringLiteral("Reference subtitle pick"));
}

// Replaces the whole content. It may be called from a signal of a widget that it is about to
// discard, which decides how the old content is removed.
void SubtitleAlignmentPanel::rebuild() {
  // Read before the old content goes, as the scroll bar belongs to it.
  const int scrolled = body_ ? body_->verticalScrollBar()->value() : 0;
  if (content_) {
    // Out of the tree at once (lookups see only the new view); deleted once its own signal,
    // which may be what called this, has returned.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(alignIcon(char32_t(PlayerGlyph::alignment), PlayerStyle::accent(this), 18));
  auto* title = new QLabel(alignmentPanelText(this, APT::Title));
  title->setObjectName(QStringLiteral("alignment-title"));
  title->setFont(PlayerStyle::font(this, 16, QFont::DemiBold));
  QPalette titlePalette = title->palette();
  titlePalette.setColor(QPalette::WindowText, PlayerStyle::text());
  title->setPalette(titlePalette);
  header->addWidget(title, 1);
  const QString collapse = alignmentPanelText(this, APT::Collapse);
  const char32_t closeGlyph = kAlignGlyphClose;
  auto* close =
      alignButton(this, QStringLiteral("alignment-close"), QString::fromUcs4(&closeGlyph, 1),
                  AlignButtonKind::text, true, inputs_.onClose);
  // The glyph exists in the icon font and not in the text font that alignButton() has set. The
  // lines below likewise replace the accessible name, which would otherwise be the bare glyph.
  close->setFont(PlayerStyle::iconFont(18));
  close->setToolTip(collapse);
  close->setAccessibleName(collapse);
  // Both rules have the same selector strength, so the one appended last wins and the accent
  // colour of the text style gives way to a light grey.
  close->setStyleSheet(close->styleSheet() + QStringLiteral("QPushButton{color:#e6e6ea;}"));
  header->addWidget(close);
  column->addLayout(header);

  // Tabs.
  auto* tabs = new QHBoxLayout;
  tabs->setSpacing(0);
  const APT tabTexts[] = {APT::TabReference, APT::TabManual, APT::TabHistory};
  for (int i = 0; i < 3; ++i) {
    const QString label = alignmentPanelText(this, tabTexts[i]);
    // The click handler holds the shared state and not the panel or the button, since setTab()
    // causes a rebuild that discards this very button.
    std::shared_ptr<SubtitleAlignmentPanelState> state = state_;
    auto* tab = alignButton(this, QStringLiteral("alignment-tab-%1").arg(i), QString(),
                            AlignButtonKind::text, true, [state, i] { state->setTab(i); });
    tab->setAccessibleName(label);
    const QColor color = state_->tab == i ? PlayerStyle::accent(this) : PlayerStyle::mutedText();
    tab->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
    // A label inside, so that a long name wraps instead of being cut in a narrow panel.
    auto* text = alignNote(this, label, {}, color, 12);
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(alignColor(color)));
    // Mouse events pass through the label to the button below, so a click on the words counts as a
    // click on the tab.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* inner = new QVBoxLayout(tab);
    inner->setContentsMargins(2, 0, 2, 0);
    inner->addWidget(text);
    tab->setMinimumHeight(44);
    // Ignoring the width hint lets the equal stretch factors share the row evenly, however long
    // the translated names are.
    tab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The checked state tells assistive technology which tab is selected; the eye sees it just by
    // the label colour.
    tab->setCheckable(true);
    tab->setChecked(state_->tab == i);
    tabs->addWidget(tab, 1);
  }
  column->addLayout(tabs);

  // Body.
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("alignment-body"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  // A tab value other than 1 or 2 shows the reference tab.
  QWidget* tabBody = state_->tab == 1   ? buildManualTab()
                     : state_->tab == 2 ? buildHistoryTab()
                                        : buildReferenceTab();
  // QScrollArea::setWidget() switches on the widget's automatic background fill, so it has to be
  // switched off after this call and not before.
  scroll->setWidget(tabBody);
  // The scroll area paints its widget with the application's palette; the panel is glass.
  tabBody->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  column->addWidget(scroll, 1);
  body_ = scroll;
  // The footer sits below the scroll area, so the main action stays in view while the body
  // scrolls. The other two tabs have none.
  if (state_->tab == 0) column->addWidget(buildFooter());

  static_cast<QVBoxLayout*>(layout())->addWidget(content_);
  content_->show();
  // setValue() clamps to the range the bar has at that moment, so it comes after the content has
  // been added and shown. A body that has become shorter ends at its own bottom.
  scroll->verticalScrollBar()->setValue(scrolled);
}

// Builds the page from top to bottom: the subtitle to align, then the progress, hint or result of
// the run, then the choice of reference and last the errors. The parts shown depend on the
// controller's state at this moment; nothing is updated in place.
QWidget* SubtitleAlignmentPanel::buildReferenceTab() {
  SubtitleAlignmentController* c = inputs_.alignment;
  SubtitleController* subtitles = inputs_.subtitles;
  const bool locked = c->locked();
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 4, 4, 4);
  column->setSpacing(10);

  column->addWidget(
      alignNote(this, alignmentPanelText(this, APT::CurrentSubtitle), {}, PlayerStyle::text(), 13));
  const SubtitleState& subtitleState = subtitles->state();
  const SubtitleOption* selected = subtitleState.selected();
  if (!subtitleState.options.isEmpty()) {
    auto* choice = new QComboBox;
    choice->setObjectName(QStringLiteral("alignment-source"));
    choice->setAccessibleName(alignmentPanelText(this, APT::CurrentSubtitle));
    choice->setFont(PlayerStyle::font(this, 13));
    // Each item carries the option's key as its data. Selection and choice go by that key, so two
    // options with the same name remain distinct.
    for (const SubtitleOption& option : subtitleState.options)
      choice->addItem(option.name, option.key);
    // Index -1 stands for no selection and makes the box show its placeholder text.
    choice->setCurrentIndex(selected ? choice->findData(selected->key) : -1);
    choice->setPlaceholderText(alignmentPanelText(this, APT::ChooseSource));
    choice->setEnabled(!locked);
    // Long file names elide instead of widening the panel.
    choice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    choice->setMinimumContentsLength(8);
    choice->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    choice->setStyleSheet(
        QStringLiteral(
            "QComboBox{background:#1c1c21;color:%1;border:1px solid #3a3a40;border-radius:8px;"
            "padding:6px 10px;}QComboBox:disabled{color:%2;}")
            .arg(alignColor(PlayerStyle::text()), alignColor(PlayerStyle::mutedText())));
    QPointer<SubtitleController> target(subtitles);
    // The activated signal comes from the user's choice alone, so setting the current index during
    // a rebuild does not choose a subtitle again.
    connect(choice, &QComboBox::activated, choice, [choice, target](int index) {
      if (!target || index < 0) return;
      alignRun(target->choose(choice->itemData(index).toString()), "Subtitle choice");
    });
    column->addWidget(choice);
  }
  // A subtitle can be selected and still have no file that can be aligned; the note then asks for
  // another source.
  const std::optional<QUrl> alignable = SubtitleAlignmentController::fileOf(selected);
  if (!alignable)
    column->addWidget(alignNote(this, alignmentPanelText(this, APT::ChooseSource),
                                QStringLiteral("alignment-source-note")));
  column->addWidget(alignButton(this, QStringLiteral("alignment-add"),
                                alignmentPanelText(this, APT::LoadFile), AlignButtonKind::outline,
                                !locked, inputs_.onAddFile));

  if (c->running()) {
    auto* progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("alignment-progress"));
    progress->setAccessibleName(alignmentPanelText(this, APT::Matching));
    // An empty range turns the bar into a busy indicator, as no percentage is known.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    column->addWidget(progress);
    column->addWidget(
        alignNote(this,
                  alignmentPanelText(
                      this, c->phase() == AlignmentPhase::reading ? APT::Reading : APT::Matching),
                  QStringLiteral("alignment-phase-note")));
    column->addWidget(alignNote(this, alignmentPanelText(this, APT::OriginalRetained)));
    // Calls onClose and leaves the run alone; the footer holds the button that cancels it.
    column->addWidget(alignButton(this, QStringLiteral("alignment-collapse"),
                                  alignmentPanelText(this, APT::Collapse), AlignButtonKind::text,
                                  true, inputs_.onClose));
  } else if (!c->result()) {
    column->addWidget(alignNote(this, alignmentPanelText(this, APT::ChooseReferenceNote)));
  } else {
    const AlignmentResult& result = *c->result();
    auto* status = new QHBoxLayout;
    status->setSpacing(8);
    status->addWidget(result.usable ? alignIcon(kAlignGlyphUsable, PlayerStyle::accent(this), 16)
                                    : alignIcon(kAlignGlyphReview, PlayerStyle::amber(), 16));
    // The order matters: a result that is applied or previewed can be usable too, so testing
    // usable first would show it as merely ready. A result with too little evidence comes last.
    const APT statusText = c->accepted()     ? APT::Applied
                           : c->previewing() ? APT::Previewing
                           : result.usable   ? APT::Ready
                                             : APT::MoreEvidence;
    status->addWidget(alignNote(this, alignmentPanelText(this, statusText),
                                QStringLiteral("alignment-status"), PlayerStyle::text(), 14),
                      1);
    column->addLayout(status);

    auto* box = alignBox();
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(6);
    // Rounds to whole milliseconds, half away from zero, so -1250.5 becomes -1251.
    // std::chrono::milliseconds with its integer count does not accept a fractional value
    // implicitly.
    const qint64 offsetMs = std::llround(result.mapping.offset);
    // Coverage is a fraction shown as a percentage with one decimal: 0.934 becomes 93.4%. The
    // error is rounded to whole milliseconds, so 142.6 becomes 143 ms, while the scale keeps six
    // decimals because small differences add up over a long film.
    const std::pair<APT, QString> metrics[] = {
        {APT::MatchedDialogue, QString::number(result.coverage * 100, 'f', 1) + QLatin1Char('%')},
        {APT::HeldOutP95, QString::number(std::llround(result.errorP95)) + QStringLiteral(" ms")},
        {APT::TimelineOffset, formatDelay(std::chrono::milliseconds(offsetMs))},
        {APT::TimelineScale, QString::number(result.mapping.scale, 'f', 6) + QStringLiteral("×")},
        {APT::InvalidCues, QString::number(result.invalidCues)},
    };
    // Matched to the metrics by position, so a new metric needs its key at the same place in this
    // list.
    const char* metricKeys[] = {"matched", "p95", "offset", "scale", "invalid"};
    int index = 0;
    for (const auto& [label, value] : metrics) {
      auto* row = new QHBoxLayout;
      row->addWidget(alignNote(this, alignmentPanelText(this, label)), 1);
      auto* figure =
          alignNote(this, value, QStringLiteral("alignment-metric-") + metricKeys[index++],
                    PlayerStyle::accent(this), 13);
      figure->setFont(PlayerStyle::font(this, 13, QFont::DemiBold, true));
      // Notes wrap by default; a figure has to stay on one line beside its label.
      figure->setWordWrap(false);
      row->addWidget(figure);
      rows->addLayout(row);
    }
    column->addWidget(box);
    if (!result.usable)
      column->addWidget(alignNote(this, alignmentPanelText(this, APT::Unsafe),
                                  QStringLiteral("alignment-unsafe")));
    if (!c->sourceUnchanged())
      column->addWidget(alignNote(this, alignmentPanelText(this, APT::SourceChanged),
                                  QStringLiteral("alignment-source-changed")));
    // Preview, undo and the anchors are offered just for a usable result. An unusable one gets the
    // warning above and the option to try again.
    if (result.usable) {
      QPointer<SubtitleAlignmentController> target(c);
      auto* buttons = new QHBoxLayout;
      // useCandidate(false) previews the aligned subtitle, while the footer passes true to apply
      // it. The button is off once either has happened.
      buttons->addWidget(alignButton(
          this, QStringLiteral("alignment-preview"), alignmentPanelText(this, APT::Preview),
          AlignButtonKind::outline, c->canApply() && !c->previewing() && !c->accepted(), [target] {
            if (target) alignRun(target->useCandidate(false), "Alignment preview");
          }));
      buttons->addWidget(alignButton(this, QStringLiteral("alignment-original"),
                                     alignmentPanelText(this, APT::ReturnToOriginal),
                                     AlignButtonKind::outline, c->canUndo(), [target] {
                                       if (target) alignRun(target->restore(), "Alignment undo");
                                     }));
      column->addLayout(buttons);
      column->addWidget(alignNote(this, alignmentPanelText(this, APT::PreviewAnchor)));
      // Anchors lead to where the line appears now. With a pair of 60000 and 61500 ms, the jump
      // goes to 60000 while the original timing is in use and to 61500 while the aligned copy is
      // previewed or applied.
      const bool aligned = c->previewing() || c->accepted();
      // mid() returns fewer entries when there are fewer, so a short list needs no check of its
      // own.
      for (const AlignmentAnchor& anchor : result.heldOut.mid(0, 3)) {
        const qint64 target_ms = aligned ? anchor.reference : anchor.source;
        // The callbacks are copied and the panel is guarded because the seek may still be running
        // when a rebuild or a close has removed the button or the panel.
        QPointer<SubtitleAlignmentPanel> panel(this);
        auto seek = inputs_.onSeek;
        auto close = inputs_.onClose;
        auto* button = alignButton(
            this, QStringLiteral("alignment-anchor-%1").arg(anchor.source),
            anchorTime(anchor.source) + QStringLiteral(" → ") + anchorTime(anchor.reference),
            AlignButtonKind::text, true, [panel, seek, close, target_ms] {
              if (!seek) return;
              // The values are passed as parameters and not captured, so they live in the
              // coroutine frame and remain valid when the button and its click handler are deleted
              // during the wait.
              auto steps = [](QPointer<SubtitleAlignmentPanel> shown,
                              std::function<QCoro::Task<void>(playback::Micros)> seeking,
                              std::function<void()> closing, qint64 ms) -> QCoro::Task<void> {
                QCoro::Task<void> moving = seeking(std::chrono::milliseconds(ms));
                co_await std::move(moving);
                // Closes after the seek has finished, and just if the panel still exists. A seek
                // that throws leaves the panel open.
                if (shown && closing) closing();
              };
              detach(steps(panel, seek, close, target_ms), QStringLiteral("Anchor seek"));
            });
        QFont figures = PlayerStyle::font(this, 13, QFont::Normal, true);
        button->setFont(figures);
        column->addWidget(button);
      }
    }
    column->addWidget(alignNote(this, alignmentPanelText(this, APT::MetricsNote)));
    if (!locked) {
      QPointer<SubtitleAlignmentController> target(c);
      column->addWidget(alignButton(this, QStringLiteral("alignment-retry"),
                                    alignmentPanelText(this, APT::Retry), AlignButtonKind::text,
                                    true, [target] {
                                      if (target) detach(target->start(), "Alignment retry");
                                    }));
    }
  }

  // The reference can be changed just while no run is active and no aligned copy is previewed or
  // applied, so the result on screen still belongs to the reference it was made from.
  if (!c->running() && !c->previewing() && !c->accepted()) {
    QPointer<SubtitleAlignmentPanel> panel(this);
    // Disabled during a pick, so a second file dialog cannot be opened from here. The handler goes
    // through the guarded panel pointer and pickReference() makes its own checks.
    column->addWidget(alignButton(
        this, QStringLiteral("alignment-reference"), alignmentPanelText(this, APT::ChooseReference),
        AlignButtonKind::outline, !state_->picking && !c->busy(), [panel] {
          if (panel) panel->pickReference();
        }));
    if (c->reference()) {
      column->addWidget(alignNote(this, c->reference()->fileName(),
                                  QStringLiteral("alignment-reference-name"), PlayerStyle::text()));
    }
    // Offers recognised subtitles as references if they are complete and in SRT format. The format
    // is compared without regard to case, so "SRT" passes while "vtt" or a partial result is
    // skipped.
    for (const SubtitleOption& option : subtitleState.recognized()) {
      const auto* saved = std::get_if<RecognizedSubtitleSource>(&option.source);
      if (!saved || saved->subtitle.partial ||
          saved->subtitle.format.compare(QLatin1String("srt"), Qt::CaseInsensitive) != 0)
        continue;
      QPointer<SubtitleAlignmentController> target(c);
      // Copied into the handler by value, because the option belongs to a state that may have
      // changed by the time of the click.
      const QUrl file = QUrl::fromLocalFile(saved->subtitle.path);
      column->addWidget(
          alignButton(this, QStringLiteral("alignment-use-saved-") + saved->subtitle.bindingId,
                      alignmentPanelText(this, APT::UseSaved) + QStringLiteral(" · ") +
                          saved->subtitle.language.value_or(option.name),
                      AlignButtonKind::text, !c->busy(), [target, file] {
                        if (target) target->setReference(file);
                      }));
    }
  }
  // A failed pick is kept in the panel state and an alignment error in the controller, so both
  // messages can appear together.
  if (state_->pickFailed)
    column->addWidget(alignNote(this, alignmentPanelText(this, APT::ReadFailed),
                                QStringLiteral("alignment-pick-failed"), PlayerStyle::error(this)));
  if (c->error())
    column->addWidget(alignNote(this, errorText(this, *c->error()),
                                QStringLiteral("alignment-error"), PlayerStyle::error(this)));
  column->addStretch(1);
  return page;
}

// Builds the one main button, whose label, condition and action follow the stage of the run:
// cancel, return to the original, start or apply. The branches are tested in that order and each
// one has to set all three values, as label and enabled have no defaults.
QWidget* SubtitleAlignmentPanel::buildFooter() {
  SubtitleAlignmentController* c = inputs_.alignment;
  auto* footer = new QFrame;
  footer->setObjectName(QStringLiteral("alignment-footer"));
  footer->setStyleSheet(QStringLiteral("QFrame#alignment-footer{border-top:1px solid #2e2e34;}"));
  auto* column = new QVBoxLayout(footer);
  column->setContentsMargins(0, 10, 0, 0);
  column->setSpacing(6);
  QPointer<SubtitleAlignmentController> target(c);
  APT label;
  bool enabled;
  std::function<void()> action;
  if (c->running()) {
    label = APT::Cancel;
    enabled = true;
    action = [target] {
      if (target) target->cancel();
    };
  } else if (c->accepted()) {
    label = APT::ReturnToOriginal;
    enabled = c->canUndo();
    action = [target] {
      if (target) alignRun(target->restore(), "Alignment undo");
    };
  } else if (!c->result() || !c->result()->usable) {
    label = APT::StartAlignment;
    enabled = SubtitleAlignmentController::fileOf(inputs_.subtitles->state().selected()) &&
              c->reference().has_value();
    action = [target] {
      if (target) detach(target->start(), "Alignment");
    };
  } else {
    label = APT::ApplyCopy;
    enabled = c->canApply();
    action = [target] {
      if (target) alignRun(target->useCandidate(true), "Alignment apply");
    };
  }
  // busy() is added to the condition of whichever action was chosen, so the branches above need
  // not test it.
  column->addWidget(alignButton(this, QStringLiteral("alignment-primary"),
                                alignmentPanelText(this, label), AlignButtonKind::primary,
                                enabled && !c->busy(), action));
  column->addWidget(alignNote(this, alignmentPanelText(this, APT::OriginalRetained)));
  return footer;
}

// Shows the current delay with buttons to shift or clear it. The figure and the targets of the
// buttons are fixed when the page is built; after a change the subtitle controller's signal brings
// a new page with new ones.
QWidget* SubtitleAlignmentPanel::buildManualTab() {
  SubtitleAlignmentController* c = inputs_.alignment;
  SubtitleController* subtitles = inputs_.subtitles;
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 4, 4, 4);
  column->setSpacing(12);
  column->addWidget(alignNote(this, alignmentPanelText(this, APT::ManualNote)));
  const playback::Micros delay = subtitles->state().delay;
  auto* value = new QLabel(formatDelay(delay));
  value->setObjectName(QStringLiteral("alignment-delay-value"));
  value->setAccessibleName(value->text());
  value->setAlignment(Qt::AlignCenter);
  value->setFont(PlayerStyle::font(this, 32, QFont::DemiBold, true));
  QPalette palette = value->palette();
  palette.setColor(QPalette::WindowText, PlayerStyle::accent(this));
  value->setPalette(palette);
  column->addWidget(value);
  // Without a supportsDelays callback, or when it returns false, the delay is shown but cannot be
  // changed.
  const bool enabled = inputs_.supportsDelays && inputs_.supportsDelays() && !c->locked();
  QPointer<SubtitleAlignmentController> target(c);
  auto* steps = new QHBoxLayout;
  for (int step : {-1, 1}) {
    // The handlers pass an absolute delay and not a step: at 500 ms the buttons ask for 250 and
    // 750 ms. Two clicks before the next rebuild therefore ask for the same value.
    const playback::Micros next = delay + std::chrono::milliseconds(250 * step);
    steps->addWidget(
        alignButton(this, QStringLiteral("alignment-delay-%1").arg(step),
                    step < 0 ? QStringLiteral("\u2212 0.25 s") : QStringLiteral("+ 0.25 s"),
                    AlignButtonKind::outline, enabled,
                    [target, next] {
                      if (target) alignRun(target->setManualDelay(next), "Manual delay");
                    }),
        1);
  }
  column->addLayout(steps);
  // Sets the delay to zero, whatever it was before, while the button below restores what the
  // controller has kept.
  column->addWidget(alignButton(
      this, QStringLiteral("alignment-reset-offset"), alignmentPanelText(this, APT::ResetOffset),
      AlignButtonKind::outline, enabled, [target] {
        if (target) alignRun(target->setManualDelay(playback::Micros(0)), "Manual delay");
      }));
  if (c->canRestoreManual()) {
    column->addWidget(alignButton(this, QStringLiteral("alignment-manual-original"),
                                  alignmentPanelText(this, APT::ReturnToOriginal),
                                  AlignButtonKind::text, true, [target] {
                                    if (target) alignRun(target->restoreManual(), "Manual undo");
                                  }));
  }
  column->addStretch(1);
  return page;
}

// Lists applied alignments first and manual delays after them. The two groups are not merged by
// time, and one button at the end undoes the change that can be taken back.
QWidget* SubtitleAlignmentPanel::buildHistoryTab() {
  SubtitleAlignmentController* c = inputs_.alignment;
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 4, 4, 4);
  column->setSpacing(8);
  column->addWidget(alignNote(this, alignmentPanelText(this, APT::HistoryNote)));
  if (c->acceptedAt().isEmpty() && c->manualHistory().isEmpty())
    column->addWidget(alignNote(this, alignmentPanelText(this, APT::HistoryEmpty),
                                QStringLiteral("alignment-history-empty")));
  // Returns a box without a parent, which the column adopts when it is added.
  auto entry = [this](const QString& title, const QDateTime& at) {
    auto* box = alignBox();
    box->setAccessibleName(title);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 8, 12, 8);
    rows->addWidget(
        alignNote(this, title, QStringLiteral("alignment-history-entry"), PlayerStyle::text(), 13));
    rows->addWidget(alignNote(this, alignHistoryTime(at)));
    return box;
  };
  // Goes backwards, so the entry added last comes first. The begin and end iterators come from
  // separate calls, so acceptedAt() has to return a reference to one and the same list; the same
  // holds for manualHistory() below.
  for (auto it = c->acceptedAt().crbegin(); it != c->acceptedAt().crend(); ++it)
    column->addWidget(entry(alignmentPanelText(this, APT::Applied), *it));
  for (auto it = c->manualHistory().crbegin(); it != c->manualHistory().crend(); ++it) {
    column->addWidget(entry(alignmentPanelText(this, APT::ManualOffsetEntry) +
                                QStringLiteral(" · ") + formatDelay(it->delay),
                            it->at));
  }
  QPointer<SubtitleAlignmentController> target(c);
  // A manual change takes precedence over an applied alignment. The two buttons share an object
  // name, which stays unique because at most one of them is built.
  if (c->canRestoreManual()) {
    column->addWidget(alignButton(this, QStringLiteral("alignment-history-original"),
                                  alignmentPanelText(this, APT::ReturnToOriginal),
                                  AlignButtonKind::outline, true, [target] {
                                    if (target) alignRun(target->restoreManual(), "Manual undo");
                                  }));
  } else if (c->canUndo()) {
    column->addWidget(alignButton(this, QStringLiteral("alignment-history-original"),
                                  alignmentPanelText(this, APT::ReturnToOriginal),
                                  AlignButtonKind::outline, true, [target] {
                                    if (target) alignRun(target->restore(), "Alignment undo");
                                  }));
  }
  column->addStretch(1);
  return page;
}

}  // namespace cdl::player
