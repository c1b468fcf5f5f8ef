/*
 * Lets a user pick an audio track, a time range and a recognition backend for one resource, run
 * extraction or recognition on it, and save or export the subtitles. The constructor builds the
 * widgets once, then starts the inspection of the resource and the backend checks. Handlers and
 * coroutines change members and call refresh(), which brings the widgets in line with them. go()
 * checks the range, asks for consent and starts a run in the session; subscribe() then copies the
 * states of that run into runState_. Coroutines that use the page after a wait first test a
 * QPointer to it, since it may be gone.
 */
#include "features/library/view/audio_subtitle_debug_page.h"

#include <QApplication>
#include <QComboBox>
#include <QCoroSignal>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpressionValidator>
#include <QSaveFile>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "core/async/detach.h"
#include "features/library/view/audio_subtitle_debug_format.h"
#include "features/library/view/audio_subtitle_debug_views.h"
#include "l10n/app_localizations.h"
#include "l10n/audio_subtitle_debug_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "ui/files/local_file_pickers.h"

namespace cdl {

using ADT = AudioSubtitleDebugText;

namespace {

// The picker in use until setExportLocationPicker() installs another. AnyFile lets the user type a
// name that does not exist yet. The suggested name is taken by value, so the coroutine frame owns
// it across the wait.
QCoro::Task<std::optional<QString>> debugExportDialog(QWidget* context, QString suggested) {
  QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("asr-export-dialog"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->selectFile(suggested);
  QCoro::Task<std::optional<QString>> choosing = chosenDialogPath(dialog);
  std::optional<QString> path = co_await std::move(choosing);  // g++ 12: see docs/ARCHITECTURE.md
  co_return path;
}

// One picker for the whole process, made on first use. It is returned by reference so that the
// setter can assign through it.
AudioSubtitleDebugPage::ExportLocationPicker& debugExportPicker() {
  static AudioSubtitleDebugPage::ExportLocationPicker picker = debugExportDialog;
  return picker;
}

// Starts out empty; openModelSettings() tests the factory before it calls it.
AudioSubtitleDebugPage::ModelSettingsFactory& debugModelSettings() {
  static AudioSubtitleDebugPage::ModelSettingsFactory factory;
  return factory;
}

// buildBody() casts the body of the page back to QScrollArea without a check, so this has to go on
// returning one.
QWidget* debugPageBody() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("asr-scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

}  // namespace

// An empty picker restores the default dialog, so exportSubtitle() finds something it can call. An
// export whose dialog is already open keeps the picker it copied.
void AudioSubtitleDebugPage::setExportLocationPicker(ExportLocationPicker picker) {
  debugExportPicker() = picker ? std::move(picker) : ExportLocationPicker(debugExportDialog);
}

void AudioSubtitleDebugPage::setModelSettingsFactory(ModelSettingsFactory factory) {
  debugModelSettings() = std::move(factory);
}

AudioSubtitleDebugPage::AudioSubtitleDebugPage(std::shared_ptr<SubtitleDebugHost> host,
                                               AudioSubtitleTarget target, QWidget* parent)
    : AppPage(LocalizedText([](const QWidget* c) { return audioSubtitleDebugText(c, ADT::Title); }),
              debugPageBody(), PageContextData{QStringLiteral("audio_subtitle_debug")}, {}, true,
              parent),
      host_(std::move(host)),
      target_(std::move(target)) {
  setObjectName(QStringLiteral("asr-debug-page"));
  // A missing host counts as unavailable. The page then shows just its unavailable text, has no
  // session and starts no coroutine.
  available_ = host_ && host_->mediaProcessingAvailable();
  buildBody();
  if (host_) {
    session_ = std::make_unique<DebugSubtitleSession>(host_, target_.resource);
    backends_ = host_->backends();
    selectedBackend_ = host_->defaultBackendId();
  }
  // The combo items hold translated words, which refresh() does not touch, so both lists are
  // filled again when the language changes.
  followLanguage(this, [this] {
    fillTracks();
    fillBackends();
    refresh();
    rebuildResults();
  });
  fillBackends();
  refresh();
  // Started last: a QCoro task runs at once up to its first wait, and refreshBackends() already
  // uses the widgets and the selected backend in that stretch.
  if (host_) {
    detach(inspect(), QStringLiteral("debug page inspection"));
    detach(refreshBackends(), QStringLiteral("debug page backend checks"));
  }
}

AudioSubtitleDebugPage::~AudioSubtitleDebugPage() {
  // Cut by hand before the members go. QObject would drop the connection in its own destructor,
  // which runs after run_ and runState_, used by the handler, are destroyed.
  QObject::disconnect(subscription_);
  // The session finishes cancelling and discarding after the page is gone.
  if (session_) detach(session_->close(), QStringLiteral("debug session close"));
}

QString AudioSubtitleDebugPage::text(int id) const {
  return audioSubtitleDebugText(this, AudioSubtitleDebugText(id));
}

// Follows the last state copied from the run, not the run itself; false until a first run has been
// subscribed to.
bool AudioSubtitleDebugPage::busy() const { return runState_ && runState_->active(); }

bool AudioSubtitleDebugPage::tracksExist() const {
  return audioInfo_ && !audioInfo_->tracks.empty();
}

// False before the inspection has ended as well as when it found no length.
bool AudioSubtitleDebugPage::durationKnown() const {
  return audioInfo_ && audioInfo_->durationMs.has_value();
}

// None means that no backend is chosen or that its check has not answered yet. Callers keep this
// apart from an answer that says unavailable.
std::optional<AsrBackendStatus> AudioSubtitleDebugPage::selectedStatus() const {
  if (!selectedBackend_) return std::nullopt;
  const auto found = statuses_.constFind(*selectedBackend_);
  if (found == statuses_.constEnd()) return std::nullopt;
  return *found;
}

void AudioSubtitleDebugPage::applyTheme(const AppTheme& theme) { AppPage::applyTheme(theme); }

// ---- views ------------------------------------------------------------------------------------

AppText* AudioSubtitleDebugPage::addText(QVBoxLayout* layout, const QString& name, int role) {
  auto* shown = new AppText(QString(), AppTextRole(role));
  shown->setObjectName(name);
  shown->setWordWrap(true);
  layout->addWidget(shown);
  return shown;
}

DebugCard* AudioSubtitleDebugPage::card(const QString& name) {
  auto* made = new DebugCard;
  made->setObjectName(name);
  return made;
}

// Makes the widgets once and leaves the labels empty; refresh() writes the texts, so a new
// language needs no new widgets. It has to run before refresh(), which uses the pointers set here
// without testing them.
void AudioSubtitleDebugPage::buildBody() {
  auto* scroll = static_cast<QScrollArea*>(body());
  auto* holder = new QWidget;
  auto* holderLayout = new QVBoxLayout(holder);
  holderLayout->setContentsMargins(24, 12, 24, 32);
  unavailable_ = new AppText(QString(), AppTextRole::Muted, holder);
  unavailable_->setObjectName(QStringLiteral("asr-unavailable"));
  unavailable_->setAlignment(Qt::AlignCenter);
  unavailable_->setWordWrap(true);
  holderLayout->addWidget(unavailable_, 1);
  column_ = new QWidget(holder);
  column_->setMaximumWidth(860);
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(0, 0, 0, 0);
  columnLayout_->setSpacing(16);
  // Centred, at most 860 wide: the stretches take what is left.
  auto* centred = new QHBoxLayout;
  centred->addStretch(1);
  // 100 against 1 on either side gives the column about 100/102 of the width, until its maximum
  // applies and the rest goes to the sides.
  centred->addWidget(column_, 100);
  centred->addStretch(1);
  holderLayout->addLayout(centred);
  holderLayout->addStretch(1);
  scroll->setWidget(holder);

  // Current resource: rows rebuilt on refresh, then the inspection error.
  resourceCard_ = card(QStringLiteral("asr-section-resource"));
  resourceRows_ = new QWidget;
  // The layout installs itself in the widget, which then owns it; refresh() fetches it through
  // layout() and casts it back to QVBoxLayout.
  new QVBoxLayout(resourceRows_);
  resourceRows_->layout()->setContentsMargins(0, 0, 0, 0);
  resourceCard_->body()->addWidget(resourceRows_);
  inspectErrorText_ = debugErrorText(QString());
  inspectErrorText_->setObjectName(QStringLiteral("asr-inspect-error"));
  resourceCard_->body()->addWidget(inspectErrorText_);
  columnLayout_->addWidget(resourceCard_);

  // Input.
  inputCard_ = card(QStringLiteral("asr-section-input"));
  QVBoxLayout* input = inputCard_->body();
  auto* bar = new QProgressBar;
  // An empty range turns the bar into a busy indicator, as the inspection reports no progress.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(6);
  bar->setObjectName(QStringLiteral("asr-inspecting"));
  inspecting_ = bar;
  input->addWidget(bar);
  noTracks_ = addText(input, QStringLiteral("asr-no-tracks"), int(AppTextRole::Muted));
  track_ = new QComboBox;
  track_->setObjectName(QStringLiteral("asr-track"));
  input->addWidget(track_);
  // activated reports a choice by the user and not a call of setCurrentIndex(), so filling the
  // list leaves selectedTrack_ alone. The item data is the track ref that go() puts into the
  // request.
  connect(track_, &QComboBox::activated, this, [this](int index) {
    if (filling_ || index < 0) return;
    selectedTrack_ = track_->itemData(index).toString();
  });
  auto* fields = new QHBoxLayout;
  fields->setSpacing(12);
  // Limits the characters, not the form: "1::2" can be typed and is refused later by range().
  auto* timeChars =
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9:.]*")), this);
  start_ = new QLineEdit(QStringLiteral("0"));
  start_->setObjectName(QStringLiteral("asr-start"));
  end_ = new QLineEdit;
  end_->setObjectName(QStringLiteral("asr-end"));
  startLabel_ = new AppText(QString(), AppTextRole::Small);
  endLabel_ = new AppText(QString(), AppTextRole::Small);
  const std::pair<AppText*, QLineEdit*> labelled[] = {{startLabel_, start_}, {endLabel_, end_}};
  for (const auto& [label, field] : labelled) {
    field->setValidator(timeChars);
    label->setBuddy(field);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(label);
    column->addWidget(field);
    fields->addLayout(column, 1);
  }
  input->addLayout(fields);
  wholeBox_ = new AppSwitch;
  wholeBox_->setObjectName(QStringLiteral("asr-whole"));
  connect(wholeBox_, &QAbstractButton::toggled, this, [this](bool on) {
    if (filling_) return;
    whole_ = on;
    refresh();
  });
  wholeLabel_ = new AppText(QString(), AppTextRole::P);
  wholeLabel_->setBuddy(wholeBox_);
  auto* wholeRow = new QHBoxLayout;
  wholeRow->setSpacing(10);
  wholeRow->addWidget(wholeBox_);
  wholeRow->addWidget(wholeLabel_, 1);
  input->addLayout(wholeRow);
  hint_ = addText(input, QStringLiteral("asr-range-hint"), int(AppTextRole::Muted));
  rangeErrorText_ = debugErrorText(QString());
  rangeErrorText_->setObjectName(QStringLiteral("asr-range-error"));
  input->addWidget(rangeErrorText_);
  columnLayout_->addWidget(inputCard_);

  // Recognition.
  recognitionCard_ = card(QStringLiteral("asr-section-recognition"));
  QVBoxLayout* recognition = recognitionCard_->body();
  noBackend_ = addText(recognition, QStringLiteral("asr-no-backend"), int(AppTextRole::Muted));
  backend_ = new QComboBox;
  backend_->setObjectName(QStringLiteral("asr-backend"));
  recognition->addWidget(backend_);
  connect(backend_, &QComboBox::activated, this, [this](int index) {
    if (filling_ || index < 0) return;
    // Statuses are kept by backend id, so switching needs no new check: refresh() shows the stored
    // answer, or that the check is still under way.
    selectedBackend_ = backend_->itemData(index).toString();
    refresh();
  });
  platformNote_ =
      addText(recognition, QStringLiteral("asr-platform-note"), int(AppTextRole::Muted));
  backendStatus_ = addText(recognition, QStringLiteral("asr-backend-status"), int(AppTextRole::P));
  auto* fixes = new QHBoxLayout;
  installModel_ = new AppButton(QString(), AppButtonVariant::Outline);
  installModel_->setObjectName(QStringLiteral("asr-install-model"));
  connect(installModel_, &QAbstractButton::clicked, this, [this] { openModelSettings(); });
  recheck_ = new AppButton(QString(), AppButtonVariant::Outline);
  recheck_->setObjectName(QStringLiteral("asr-recheck"));
  // Asks about the listed backends again from the start, not just about the selected one.
  connect(recheck_, &QAbstractButton::clicked, this,
          [this] { detach(refreshBackends(), QStringLiteral("debug page backend checks")); });
  fixes->addWidget(installModel_);
  fixes->addWidget(recheck_);
  fixes->addStretch(1);
  recognition->addLayout(fixes);
  columnLayout_->addWidget(recognitionCard_);

  // Actions.
  actionsCard_ = card(QStringLiteral("asr-section-actions"));
  QVBoxLayout* actions = actionsCard_->body();
  auto* buttons = new FlowLayout(nullptr, 10, 10);
  extract_ = new AppButton(QString(), AppButtonVariant::Secondary);
  extract_->setObjectName(QStringLiteral("asr-extract"));
  // False stops after extraction and needs no backend; the next button passes true and goes on to
  // recognition.
  connect(extract_, &QAbstractButton::clicked, this,
          [this] { detach(go(false), QStringLiteral("debug extraction")); });
  transcribe_ = new AppButton(QString(), AppButtonVariant::Primary);
  transcribe_->setObjectName(QStringLiteral("asr-transcribe"));
  connect(transcribe_, &QAbstractButton::clicked, this,
          [this] { detach(go(true), QStringLiteral("debug recognition")); });
  generateWhole_ = new AppButton(QString(), AppButtonVariant::Secondary);
  generateWhole_->setObjectName(QStringLiteral("asr-generate-whole"));
  connect(generateWhole_, &QAbstractButton::clicked, this,
          [this] { detach(generateWhole(), QStringLiteral("debug whole recognition")); });
  cancel_ = new AppButton(QString(), AppButtonVariant::Ghost);
  cancel_->setObjectName(QStringLiteral("asr-cancel"));
  connect(cancel_, &QAbstractButton::clicked, this, [this] { cancelRun(); });
  for (AppButton* button : {extract_, transcribe_, generateWhole_, cancel_})
    buttons->addWidget(button);
  actions->addLayout(buttons);
  blocked_ = addText(actions, QStringLiteral("asr-transcribe-blocked"), int(AppTextRole::Muted));
  noticeText_ = addText(actions, QStringLiteral("asr-notice"), int(AppTextRole::P));
  noticeText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  columnLayout_->addWidget(actionsCard_);

  results_ = new QWidget;
  resultsLayout_ = new QVBoxLayout(results_);
  resultsLayout_->setContentsMargins(0, 0, 0, 0);
  resultsLayout_->setSpacing(16);
  columnLayout_->addWidget(results_);
}

// Labels leave out what the track lacks: index 1, title "Main", no language, codec "aac" and 2
// channels give "#1 · Main · aac · 2 ch". A track that cannot be decoded is marked but stays in
// the list.
void AudioSubtitleDebugPage::fillTracks() {
  filling_ = true;
  track_->clear();
  if (audioInfo_) {
    for (const AudioTrackChoice& t : audioInfo_->tracks) {
      QStringList parts{QStringLiteral("#") + QString::number(t.trackIndex)};
      if (t.title && !t.title->isEmpty()) parts << *t.title;
      if (t.language && !t.language->isEmpty()) parts << *t.language;
      parts << t.codec << QString::number(t.channels) + QStringLiteral(" ch");
      if (!t.decodable) parts << text(int(ADT::NotDecodable));
      track_->addItem(parts.join(QStringLiteral(" · ")), t.trackRef);
    }
  }
  // The first addItem() made index 0 current, so the choice has to be put back after filling. A
  // ref that is not in the list gives -1, which shows no selection.
  if (selectedTrack_) track_->setCurrentIndex(track_->findData(*selectedTrack_));
  filling_ = false;
}

// Kinds other than "platform" and "embedded" are labelled as an HTTP service. The platform entry
// shows neither name nor model.
QString AudioSubtitleDebugPage::backendLabel(const AsrBackendConfig& config) const {
  const QString dot = QStringLiteral(" · ");
  if (config.kind == QLatin1String("platform")) return text(int(ADT::Online));
  if (config.kind == QLatin1String("embedded"))
    return text(int(ADT::OnDevice)) + dot + config.modelId;
  return text(int(ADT::HttpService)) + dot + config.name + dot + config.modelId;
}

void AudioSubtitleDebugPage::fillBackends() {
  filling_ = true;
  backend_->clear();
  for (const AsrBackendConfig& config : backends_)
    backend_->addItem(backendLabel(config), config.id);
  // With no backend chosen, -1 undoes the selection of the first item that Qt makes while the list
  // is filled; otherwise the combo would show a backend that go() does not use.
  backend_->setCurrentIndex(selectedBackend_ ? backend_->findData(*selectedBackend_) : -1);
  filling_ = false;
}

QString AudioSubtitleDebugPage::statusLine() const {
  const std::optional<AsrBackendStatus> status = selectedStatus();
  if (!status) return text(int(ADT::Checking));
  // Placeholders are replaced by name, so a translation may put them in any order. A missing
  // engine or revision becomes empty text.
  if (status->available)
    return text(int(ADT::Ready))
        .replace(QStringLiteral("{engine}"), status->engine.value_or(QString()))
        .replace(QStringLiteral("{revision}"), status->modelRevision.value_or(QString()));
  // The stand-by reason "unavailable" is not in the table of debugReason(), so the word itself is
  // shown.
  return text(int(ADT::UnavailableReason))
      .replace(QStringLiteral("{reason}"),
               debugReason(this, status->reason.value_or(QStringLiteral("unavailable"))));
}

// Sets the widgets from the members and starts nothing, so it can be called after a change of
// state without further thought about order. The items of the two combos are left to fillTracks()
// and fillBackends().
void AudioSubtitleDebugPage::refresh() {
  // The frame makes its back button once the page can be popped.
  if (AppButton* back = backButton(); back && back->objectName().isEmpty())
    back->setObjectName(QStringLiteral("asr-back"));
  unavailable_->setText(text(int(ADT::Unavailable)));
  unavailable_->setVisible(!available_);
  column_->setVisible(available_);
  const bool running = busy();

  resourceCard_->setTitle(text(int(ADT::CurrentResource)));
  // Three cases: no inspection result yet, which also holds after a failed inspection, a result
  // without a length, and a known length.
  const QString duration = !audioInfo_               ? QStringLiteral("…")
                           : !audioInfo_->durationMs ? text(int(ADT::Unknown))
                                                     : debugClock(*audioInfo_->durationMs);
  // Built again only when a value or the language moved, so a selection in them stays.
  const QString rowsKey = AppLocalizations::of(this).localeName() + QLatin1Char('|') + duration;
  if (rowsKey != resourceRowsKey_) {
    resourceRowsKey_ = rowsKey;
    // takeAt() hands over the layout item but not its widget, so the widget is retired and the
    // item deleted separately.
    while (QLayoutItem* item = resourceRows_->layout()->takeAt(0)) {
      if (QWidget* w = item->widget()) retireWidget(w);
      delete item;
    }
    auto* rows = static_cast<QVBoxLayout*>(resourceRows_->layout());
    rows->addWidget(debugRow(text(int(ADT::RowTitle)), target_.title, QStringLiteral("asr-title")));
    if (target_.episodeLabel)
      rows->addWidget(debugRow(text(int(ADT::RowEpisode)), *target_.episodeLabel,
                               QStringLiteral("asr-episode")));
    rows->addWidget(
        debugRow(text(int(ADT::RowVersion)), target_.versionLabel, QStringLiteral("asr-version")));
    rows->addWidget(
        debugRow(text(int(ADT::RowDuration)), duration, QStringLiteral("asr-duration")));
    // Shown now rather than on the next turn of the event loop, like the rest of the update.
    for (QWidget* row :
         resourceRows_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      row->show();
    broadcastTheme(resourceRows_);
  }
  inspectErrorText_->setVisible(inspectError_.has_value());
  if (inspectError_) inspectErrorText_->setText(debugReason(this, *inspectError_));

  inputCard_->setTitle(text(int(ADT::Input)));
  const bool inspected = audioInfo_.has_value();
  // Runs until the inspection has either a result or an error.
  inspecting_->setVisible(!inspected && !inspectError_);
  noTracks_->setText(text(int(ADT::NoAudioTrack)));
  noTracks_->setVisible(inspected && audioInfo_->tracks.empty());
  const bool controls = tracksExist();
  track_->setVisible(controls);
  track_->setEnabled(!running);
  track_->setAccessibleName(text(int(ADT::RowTrack)));
  start_->setPlaceholderText(text(int(ADT::StartField)));
  start_->setAccessibleName(text(int(ADT::StartField)));
  end_->setPlaceholderText(text(int(ADT::EndField)));
  end_->setAccessibleName(text(int(ADT::EndField)));
  startLabel_->setText(text(int(ADT::StartField)));
  endLabel_->setText(text(int(ADT::EndField)));
  for (QWidget* field : {static_cast<QWidget*>(start_), static_cast<QWidget*>(end_)}) {
    field->setVisible(controls);
    // With the whole episode chosen, range() does not read the two fields, so they are locked.
    field->setEnabled(!running && !whole_);
  }
  startLabel_->setVisible(controls);
  endLabel_->setVisible(controls);
  // setChecked() emits toggled when the value changes. The flag makes that handler return, since
  // it would otherwise call refresh() from within refresh().
  filling_ = true;
  wholeBox_->setChecked(whole_);
  filling_ = false;
  wholeLabel_->setText(text(int(ADT::WholeEpisode)));
  wholeBox_->setAccessibleName(text(int(ADT::WholeEpisode)));
  wholeBox_->setVisible(controls);
  wholeLabel_->setVisible(controls);
  // The whole episode needs a known length, from which confirmWhole() works out the size it
  // announces.
  wholeBox_->setEnabled(!running && durationKnown());
  hint_->setText(text(int(durationKnown() ? ADT::HintKnown : ADT::HintUnknown)));
  hint_->setVisible(controls);
  rangeErrorText_->setVisible(rangeError_.has_value());
  rangeErrorText_->setText(rangeError_.value_or(QString()));

  recognitionCard_->setTitle(text(int(ADT::Recognition)));
  noBackend_->setText(text(int(ADT::NoBackend)));
  noBackend_->setVisible(backends_.isEmpty());
  backend_->setVisible(!backends_.isEmpty());
  backend_->setEnabled(!running);
  backend_->setAccessibleName(text(int(ADT::Backend)));
  // Asked from the host at each refresh rather than looked up in backends_, so it reflects what
  // the host holds now.
  const std::optional<AsrBackendConfig> selected =
      host_ && selectedBackend_ ? host_->backendConfig(*selectedBackend_) : std::nullopt;
  platformNote_->setText(text(int(ADT::PlatformNote)));
  // An empty optional compares unequal to the string, so no selection hides the note without a
  // test of its own.
  platformNote_->setVisible(selectedBackend_ == QStringLiteral("platform"));
  backendStatus_->setText(statusLine());
  backendStatus_->setVisible(!backends_.isEmpty());
  const std::optional<AsrBackendStatus> status = selectedStatus();
  // While a check is pending both flags are false: recognition stays disabled, yet neither the
  // repair buttons nor the reason for the block appear.
  const bool unavailable = status && !status->available;
  const bool ready = status && status->available;
  installModel_->setText(text(int(ADT::InstallModel)));
  installModel_->setAccessibleName(text(int(ADT::InstallModel)));
  // Installing a model helps just the embedded kind; for other unavailable backends checking again
  // is what is offered.
  installModel_->setVisible(unavailable && selected && selected->kind == QLatin1String("embedded"));
  installModel_->setEnabled(!running);
  recheck_->setText(text(int(ADT::CheckAgain)));
  recheck_->setAccessibleName(text(int(ADT::CheckAgain)));
  recheck_->setVisible(unavailable);
  recheck_->setEnabled(!running);

  actionsCard_->setTitle(text(int(ADT::Actions)));
  const std::pair<AppButton*, ADT> labels[] = {{extract_, ADT::ExtractOnly},
                                               {transcribe_, ADT::ExtractAndRecognise},
                                               {generateWhole_, ADT::GenerateFull},
                                               {cancel_, ADT::Cancel}};
  for (const auto& [button, id] : labels) {
    button->setText(text(int(id)));
    button->setAccessibleName(text(int(id)));
  }
  // The conditions build on each other: extraction needs tracks and no active run, recognition
  // also a ready backend, and the whole episode a known length on top.
  extract_->setEnabled(controls && !running);
  transcribe_->setEnabled(controls && !running && ready);
  generateWhole_->setEnabled(controls && !running && ready && durationKnown());
  // running implies that runState_ has a value, see busy(). Once the run is cancelling, a second
  // request is not offered.
  cancel_->setEnabled(running && runState_->status != SubtitleRunStatus::cancelling);
  blocked_->setVisible(controls && !running && unavailable);
  if (unavailable)
    blocked_->setText(
        text(int(ADT::RecognitionBlocked))
            .replace(QStringLiteral("{reason}"),
                     debugReason(this, status->reason.value_or(QStringLiteral("unavailable")))));
  noticeText_->setVisible(notice_.has_value());
  noticeText_->setText(notice_.value_or(QString()));
  noticeText_->setAccessibleName(notice_.value_or(QString()));
  // Emitted last, so a listener finds the widgets fully updated.
  Q_EMIT refreshed();
}

// ---- actions ----------------------------------------------------------------------------------

QCoro::Task<void> AudioSubtitleDebugPage::inspect() {
  // Lives in the coroutine frame, not in the page, so it can still be read after the page is
  // destroyed; it is null by then.
  QPointer<AudioSubtitleDebugPage> self(this);
  QCoro::Task<ResourceAudioInfo> inspecting = host_->inspect(target_.resource);
  std::optional<ResourceAudioInfo> info;
  std::optional<QString> failure;
  // Failures are noted here and handled after the block, so that the test of self comes first for
  // either outcome.
  try {
    info = co_await std::move(inspecting);
  } catch (const SubtitleException& error) {
    failure = error.code();
  } catch (const std::exception& error) {
    // This code has no text of its own in debugReason(), so the page shows it as it stands.
    failure = QStringLiteral("internal_error");
  }
  if (!self) co_return;
  if (failure) {
    // audioInfo_ stays empty, which keeps the input controls hidden and makes go() return at once.
    self->inspectError_ = failure;
    self->refresh();
    co_return;
  }
  self->audioInfo_ = info;
  const std::optional<AudioTrackChoice> track = info->defaultTrack();
  // Set before fillTracks(), which selects the matching item.
  self->selectedTrack_ = track ? std::optional<QString>(track->trackRef) : std::nullopt;
  // Presets the end to the first minute or to the length if that is shorter: 45500 ms gives
  // "45.500", two hours give "60", and so does an unknown length.
  const int64_t endMs = info->durationMs ? std::clamp<int64_t>(*info->durationMs, 0, 60000) : 60000;
  self->end_->setText(debugFormatSeconds(endMs));
  self->fillTracks();
  self->refresh();
}

// Loads the list of backends and checks them one after another, showing each answer as it comes.
// It may be started again while an earlier pass still waits; the older pass then gives up.
QCoro::Task<void> AudioSubtitleDebugPage::refreshBackends() {
  QPointer<AudioSubtitleDebugPage> self(this);
  if (!host_) co_return;
  backends_ = host_->backends();
  const bool known = selectedBackend_ && std::any_of(backends_.begin(), backends_.end(),
                                                     [this](const AsrBackendConfig& c) {
                                                       return c.id == *selectedBackend_;
                                                     });
  // A choice that is still listed is kept; one that has vanished gives way to the default.
  if (!known) selectedBackend_ = host_->defaultBackendId();
  statuses_.clear();
  // Marks this pass. If it is number 1 and a second one starts during a wait, the counter reads 2
  // when the first resumes, and the first leaves without storing its outdated status.
  const int generation = ++statusGeneration_;
  fillBackends();
  refresh();
  // Looping over a copy: a later pass may replace backends_ while this one waits, which would
  // invalidate the iterator and the config in use.
  const QList<AsrBackendConfig> list = backends_;
  for (const AsrBackendConfig& config : list) {
    QCoro::Task<AsrBackendStatus> checking = host_->backendStatus(config.id);
    const AsrBackendStatus status = co_await std::move(checking);
    // A later refresh has started over: its own checks fill the list.
    if (!self || self->statusGeneration_ != generation) co_return;
    self->statuses_.insert(config.id, status);
    self->refresh();
  }
}

// None for unreadable times, for a start not before the end, and for a start at or past a known
// length. An end past the length is let through: with 90000 ms, "1:00" to "2:00" passes, while a
// start of "1:30" is refused because 90000 >= 90000.
std::optional<AudioSubtitleDebugPage::Range> AudioSubtitleDebugPage::range() const {
  if (whole_) return Range{0, std::nullopt};
  const std::optional<int64_t> start = debugParseTime(start_->text());
  const std::optional<int64_t> end = debugParseTime(end_->text());
  if (!start || !end || *start >= *end) return std::nullopt;
  if (audioInfo_ && audioInfo_->durationMs && *start >= *audioInfo_->durationMs)
    return std::nullopt;
  return Range{*start, *end};
}

QCoro::Task<bool> AudioSubtitleDebugPage::confirmUpload(AsrBackendConfig config, Range range) {
  // range() leaves the end empty just for the whole episode, which takes the first branch, so the
  // 0 for a missing end is a mere formality.
  const QString shownRange = whole_ ? text(int(ADT::WholeEpisode))
                                    : debugClock(range.startMs) + QStringLiteral(" – ") +
                                          debugClock(range.endMs.value_or(0));
  QString message = text(int(ADT::UploadBody))
                        .replace(QStringLiteral("{range}"), shownRange)
                        .replace(QStringLiteral("{host}"), config.host());
  if (config.allowInsecureHttp) message += text(int(ADT::UploadInsecure));
  auto* body = new AppText(message.trimmed(), AppTextRole::P);
  body->setObjectName(QStringLiteral("asr-upload-message"));
  body->setWordWrap(true);
  QList<SettingsDialogButton> buttons{
      {text(int(ADT::Cancel)), int(AppButtonVariant::Outline), QStringLiteral("asr-upload-cancel")},
      {text(int(ADT::AllowUpload)), int(AppButtonVariant::Primary),
       QStringLiteral("asr-upload-allow")}};
  QCoro::Task<int> asking =
      showSettingsFormDialog(this, text(int(ADT::UploadTitle)), body, buttons);
  const int chosen = co_await std::move(asking);
  // 1 is the zero-based place of the allow button in the list above. Other results count as a
  // refusal, so the order of the buttons carries meaning.
  co_return chosen == 1;
}

QCoro::Task<bool> AudioSubtitleDebugPage::confirmWhole() {
  const int64_t duration = audioInfo_ && audioInfo_->durationMs ? *audioInfo_->durationMs : 0;
  // The size is estimated at 32 bytes per millisecond plus 44: one hour gives 3600000 * 32 + 44 =
  // 115200044 bytes, shown as 109.9 MB.
  const QString message = text(int(ADT::WholeBody))
                              .replace(QStringLiteral("{duration}"), debugClock(duration))
                              .replace(QStringLiteral("{size}"), debugBytes(duration * 32 + 44));
  auto* body = new AppText(message, AppTextRole::P);
  body->setObjectName(QStringLiteral("asr-whole-message"));
  body->setWordWrap(true);
  QList<SettingsDialogButton> buttons{
      {text(int(ADT::Cancel)), int(AppButtonVariant::Outline), QStringLiteral("asr-whole-cancel")},
      {text(int(ADT::Continue)), int(AppButtonVariant::Primary),
       QStringLiteral("asr-whole-continue")}};
  QCoro::Task<int> asking = showSettingsFormDialog(this, text(int(ADT::WholeTitle)), body, buttons);
  const int chosen = co_await std::move(asking);
  // As in confirmUpload(), the second button is the one that agrees.
  co_return chosen == 1;
}

// Goes from the click to a running task: check the range, look up the backend, ask what has to be
// asked, then start. Leaving at an earlier step starts nothing.
QCoro::Task<void> AudioSubtitleDebugPage::go(bool transcribe) {
  QPointer<AudioSubtitleDebugPage> self(this);
  // Repeats what the disabled buttons express, because a click is not the sole way in:
  // generateWhole() calls this too. asking_ covers the time of the dialogs, when no run exists yet
  // and busy() is still false.
  if (!session_ || !audioInfo_ || busy() || asking_) co_return;
  // Read once, before the dialogs, so the times shown in the question are the ones that go into
  // the request.
  const std::optional<Range> chosen = range();
  if (!chosen) {
    // Stays on the page until a later attempt gets past this check.
    rangeError_ = text(int(ADT::InvalidRange));
    refresh();
    co_return;
  }
  rangeError_.reset();
  refresh();
  // Stays empty for extraction alone, which thereby skips the upload question and sends no backend
  // id.
  std::optional<AsrBackendConfig> config;
  if (transcribe) {
    config = host_->backendConfig(selectedBackend_.value_or(QString()));
    if (!config) co_return;
  }
  // One question at a time: a second click while a dialog is open starts nothing.
  asking_ = true;
  // Just the "http" kind without a recorded consent leads to the question; a consent granted
  // earlier is not asked for again.
  if (config && config->kind == QLatin1String("http") && !config->uploadConsentAt) {
    QCoro::Task<bool> asking = confirmUpload(*config, *chosen);
    const bool allowed = co_await std::move(asking);
    // asking_ is not reset on this path, as it went away with the page.
    if (!self) co_return;
    if (!allowed) {
      asking_ = false;
      co_return;
    }
    // Passed on before the second question, so declining the whole episode below does not take the
    // upload consent back.
    host_->grantUploadConsent(config->id);
  }
  if (whole_) {
    QCoro::Task<bool> asking = confirmWhole();
    const bool confirmed = co_await std::move(asking);
    if (!self) co_return;
    if (!confirmed) {
      asking_ = false;
      co_return;
    }
  }
  // No wait lies between here and the start of the run, so no other click can slip in once the
  // flag is down.
  asking_ = false;
  SubtitleRequest request;
  request.resource = target_.resource;
  request.resourceName = target_.versionName;
  request.caller = SubtitleCaller::debug;
  request.audioTrackRef = selectedTrack_;
  request.startMs = chosen->startMs;
  request.endMs = chosen->endMs;
  request.wholeMedia = whole_;
  if (config) request.backendId = config->id;
  request.transcribe = transcribe;
  request.writeSubtitle = true;
  std::shared_ptr<SubtitleRun> started;
  // If the session refuses, its code becomes the notice, and run_ and runState_ still describe the
  // previous run.
  try {
    started = session_->start(request);
  } catch (const SubtitleException& error) {
    notice_ = debugReason(this, error.code());
    refresh();
    co_return;
  }
  subscribe(started);
}

QCoro::Task<void> AudioSubtitleDebugPage::generateWhole() {
  // Set before go(), because range() and the confirmation read it. The switch stays on afterwards,
  // even if the user declines.
  whole_ = true;
  refresh();
  QCoro::Task<void> going = go(true);
  co_await std::move(going);  // g++ 12: see docs/ARCHITECTURE.md
}

// Makes the given run the one the page shows. The previous connection is dropped first, and the
// saved result and notice of the earlier run are cleared.
void AudioSubtitleDebugPage::subscribe(std::shared_ptr<SubtitleRun> started) {
  QObject::disconnect(subscription_);
  run_ = started;
  // Taken directly, because changes that were signalled before the connection below would
  // otherwise be missed.
  runState_ = started->state();
  saved_.reset();
  notice_.reset();
  // The handler is stored with the connection of the run itself, so a shared pointer in it would
  // make the run keep itself alive.
  std::weak_ptr<SubtitleRun> weak = started;
  subscription_ = connect(started.get(), &SubtitleRun::stateChanged, this,
                          [this, weak](const SubtitleRunState& state) {
                            // States of an older run are dropped.
                            const std::shared_ptr<SubtitleRun> from = weak.lock();
                            if (!from || from != run_) return;
                            runState_ = state;
                            refresh();
                            rebuildResults();
                          });
  refresh();
  rebuildResults();
}

void AudioSubtitleDebugPage::cancelRun() {
  // Just passes the request on; the widgets follow when the run reports its next state.
  if (run_) run_->cancel();
}

// Later saves and exports use the new format; no run is started. Picking the present format again
// leaves the results as they are.
void AudioSubtitleDebugPage::chooseFormat(SubtitleFormat format) {
  if (format == format_) return;
  format_ = format;
  rebuildResults();
  refresh();
}

QCoro::Task<void> AudioSubtitleDebugPage::save() {
  QPointer<AudioSubtitleDebugPage> self(this);
  // One save at a time, and none once a result is saved; subscribe() clears saved_ for the next
  // run.
  if (!runState_ || !session_ || saved_ || saving_) co_return;
  saving_ = true;
  // Remembered because another run may be started during the wait. The result is then that of an
  // older run and must not mark the new one as saved.
  const std::shared_ptr<SubtitleRun> savedRun = run_;
  QCoro::Task<OrderedJson> saving = session_->save(runState_->taskId, format_);
  std::optional<OrderedJson> result;
  std::optional<QString> failure;
  try {
    result = co_await std::move(saving);
  } catch (const SubtitleException& error) {
    failure = error.code();
  }
  if (!self) co_return;
  // Cleared after a reported failure too, so the user can try again.
  self->saving_ = false;
  if (failure) {
    self->notice_ = debugReason(self, *failure);
  } else if (savedRun == self->run_) {
    self->saved_ = result;
  }
  self->rebuildResults();
  self->refresh();
}

QCoro::Task<void> AudioSubtitleDebugPage::exportSubtitle() {
  QPointer<AudioSubtitleDebugPage> self(this);
  if (!runState_ || !host_) co_return;
  // Format and language are copied before the first wait, so the content and the file name agree
  // even if the user picks another format meanwhile. Without a transcript the name carries "auto"
  // as its language.
  const SubtitleFormat format = format_;
  const QString language =
      runState_->transcript ? runState_->transcript->language : QStringLiteral("auto");
  QCoro::Task<QString> reading = host_->subtitleText(runState_->taskId, format);
  std::optional<QString> subtitle;
  std::optional<QString> failure;
  try {
    subtitle = co_await std::move(reading);
  } catch (const SubtitleException& error) {
    failure = error.code();
  } catch (const std::exception& error) {
    failure = QStringLiteral("internal_error");
  }
  if (!self) co_return;
  // The text is read before a place is asked for, so a failed read ends here without a dialog.
  if (failure) {
    self->notice_ = debugReason(self, *failure);
    self->refresh();
    co_return;
  }
  const QString suggested = debugExportName(target_.versionName, language, format);
  // A local copy, since the shared picker may be replaced while the dialog is open, and a
  // coroutine lambda needs its captures until it has finished.
  ExportLocationPicker picker = debugExportPicker();
  QCoro::Task<std::optional<QString>> picking = picker(self, suggested);
  const std::optional<QString> path = co_await std::move(picking);
  // No path means that no place was chosen; that is not an error and leaves no notice.
  if (!self || !path) co_return;
  QSaveFile file(*path);
  const QByteArray bytes = subtitle->toUtf8();
  // QSaveFile writes to a temporary file and replaces the target on commit(). A failed open or a
  // short write stops the chain before that, so an existing file keeps its content.
  const bool written =
      file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
  self->notice_ = written ? self->text(int(ADT::Exported))
                          : debugReason(self, QStringLiteral("export_write_failed"));
  self->refresh();
}

void AudioSubtitleDebugPage::openModelSettings() {
  QPointer<AudioSubtitleDebugPage> self(this);
  // Copied into the callback below, so a later setModelSettingsFactory() does not affect the page
  // being opened.
  ModelSettingsFactory factory = debugModelSettings();
  AppPage* page = pushSettingsPage(this, text(int(ADT::SpeechRecognition)),
                                   [factory](QWidget* owner) -> QList<QWidget*> {
                                     // Without a factory, or when it makes no section, the
                                     // settings page opens without content.
                                     if (!factory) return {};
                                     QWidget* section = factory(owner);
                                     return section ? QList<QWidget*>{section} : QList<QWidget*>{};
                                   });
  if (!page) return;
  page->setObjectName(QStringLiteral("asr-model-settings"));
  page->setPageContext(PageContextData{QStringLiteral("asr_model_settings")});
  // The user may have chosen another default there.
  connect(page, &QObject::destroyed, this, [self] {
    if (!self || !self->host_) return;
    // Set before the checks: refreshBackends() keeps a choice that is still listed, so a new
    // default would otherwise have no effect.
    self->selectedBackend_ = self->host_->defaultBackendId();
    detach(self->refreshBackends(), QStringLiteral("debug page backend checks"));
  });
}

}  // namespace cdl
