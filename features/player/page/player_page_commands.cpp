/*
 * Carries out the player page's commands: transport, jump to time, speed and volume, loop,
 * picture, snapshot, audio tracks and subtitles. A command hands its work to the controller's
 * tools, audio or subtitles part and tells the user the outcome with a flash message or a toast.
 * The page can be destroyed or unmounted during a wait, so a coroutine that touches it afterwards
 * holds a QPointer and checks it again after each wait. Commands that show a dialog put
 * panelOpened() and panelClosed() around it, and these calls must stay paired.
 */
#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <cmath>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "core/util/stack_trace.h"
#include "data/diagnostics/diagnostics.h"
#include "features/player/page/player_page.h"
#include "features/player/widgets/player_chrome.h"
#include "features/settings/app_theme_controller.h"
#include "l10n/player_page_texts.h"
#include "ui/components/app_toast.h"

namespace cdl::player {

using playback::Micros;
using playback::PlaybackStatus;

namespace {

QString commandText(const QWidget* context, PlayerPageText id) {
  return playerPageText(context, id);
}

// One trailing extension off, then trimmed.
QString withoutExtension(const QString& text) {
  // Two to four letters or digits after the last dot count as an extension: "a.b.mkv" becomes
  // "a.b", while "a.x" stays as it is. The anchor at the end keeps remove() from taking inner
  // parts.
  static const QRegularExpression extension(QStringLiteral("\\.[A-Za-z0-9]{2,4}$"));
  QString out = text;
  out.remove(extension);
  return out.trimmed();
}

}  // namespace

// ---- play, seek, jump

QCoro::Task<void> PlayerPage::command(QCoro::Task<void> operation) {
  QCoro::Task<void> running = player_->command(std::move(operation));
  co_await std::move(running);
}

void PlayerPage::togglePlayback() {
  if (!enabled()) return;
  // Ends a held speed boost before the toggle, so that the boost does not carry over into the new
  // state.
  endBoost();
  player_->tools().playToggled();
  // Read from the snapshot at the moment of the call: playing leads to pause, and any other
  // status, such as paused, leads to play.
  const bool playing = snapshot()->status == PlaybackStatus::playing;
  detach(command(playing ? backend_->pause() : backend_->play()), QStringLiteral("Play or pause"));
}

QCoro::Task<void> PlayerPage::stopToStart() {
  QPointer<PlayerPage> self(this);
  // seekable() is passed along for the tools to decide with; the stop message appears only when
  // they report that the media was rewound.
  QCoro::Task<bool> stopping = player_->tools().stopToStart(seekable());
  const bool rewound = co_await std::move(stopping);
  if (rewound && self && self->mounted_) {
    self->flashMessage(glyph::stop, commandText(self, PlayerPageText::Stop));
  }
}

// Moves relative to the tools' position and keeps the target within the media. With a duration of
// 60 s, a jump of +10 s from 55 s gives 65000 ms, clamped to 60000; a jump of -10 s from 5 s gives
// 0. The seek is not awaited, so the message shows at once.
void PlayerPage::jump(Micros delta) {
  if (!seekable()) return;
  const Micros p = player_->tools().position();
  const Micros d = snapshot()->duration;
  const qint64 targetMs =
      std::clamp<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(p + delta).count(),
                         0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  const Micros target = std::chrono::milliseconds(targetMs);
  detach(seekAbsolute(target), QStringLiteral("Jump"));
  // Passes the requested step, not the clamped one: a +10 s jump cut short by the end still reads
  // "+10", with the real target as the detail.
  flashFor(target, delta);
}

void PlayerPage::flashFor(Micros target, Micros delta) {
  // duration_cast drops fractions towards zero, so 1500 ms shows as "+1". The minus sign of a step
  // back comes from the number itself; only the plus has to be added.
  const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(delta).count();
  QString text = seconds > 0 ? QStringLiteral("+") : QString();
  text += QString::number(seconds) + commandText(this, PlayerPageText::JumpSeconds);
  flashMessage(seconds < 0 ? glyph::jumpBack : glyph::jumpForward, text, formatTime(target));
}

void PlayerPage::seekTo(Micros position) {
  if (!seekable()) return;
  detach(seekAbsolute(position), QStringLiteral("Seek"));
}

QCoro::Task<void> PlayerPage::seekAbsolute(Micros position) {
  QCoro::Task<void> seeking = player_->tools().seekAbsolute(position);
  co_await std::move(seeking);
}

void PlayerPage::showPosition() {
  const auto current = snapshot();
  // A duration below one microsecond counts as unknown, and a text takes the place of the total.
  const QString total = current->duration.count() < 1
                            ? commandText(this, PlayerPageText::NoDuration)
                            : formatTime(current->duration);
  flashMessage(glyph::clock, formatTime(current->position) + QStringLiteral(" / ") + total);
}

void PlayerPage::toggleShowRemaining() {
  showRemaining_ = !showRemaining_;
  rebuild();
}

// ---- jump to time

QCoro::Task<void> PlayerPage::askJumpToTime() {
  if (!seekable()) co_return;
  QPointer<PlayerPage> self(this);
  const QString initial = formatTime(snapshot()->position);
  panelOpened();
  QCoro::Task<bool> asking = jumpDialog(initial);
  try {
    co_await std::move(asking);
  } catch (const std::exception&) {
    CDL_WARN("player") << "Jump to time failed:" << currentExceptionText();
  }
  if (self) self->panelClosed();
}

// Shows the dialog and seeks to its answer; false when it was dismissed.
QCoro::Task<bool> PlayerPage::jumpDialog(QString initial) {
  QPointer<PlayerPage> self(this);
  auto* dialog = new QDialog(this);
  jumpDialog_ = dialog;
  dialog->setObjectName(QStringLiteral("jump-to-time"));
  dialog->setWindowTitle(commandText(this, PlayerPageText::JumpDialogTitle));
  dialog->setAccessibleName(dialog->windowTitle());
  dialog->setModal(true);
  dialog->setStyleSheet(QStringLiteral(
      "QDialog{background:#18181b;} QLabel{color:#fafafa;} "
      "QLineEdit{color:#fafafa;background:#27272a;border:1px solid #3f3f46;border-radius:6px;"
      "padding:6px;} QPushButton{color:#fafafa;border:1px solid #3f3f46;border-radius:6px;"
      "padding:6px 14px;} QPushButton#jump-to-time-go{background:#fafafa;color:#18181b;}"));
  auto* column = new QVBoxLayout(dialog);
  auto* heading = new QLabel(dialog->windowTitle(), dialog);
  heading->setObjectName(QStringLiteral("jump-to-time-title"));
  QFont headingFont = heading->font();
  headingFont.setPixelSize(18);
  heading->setFont(headingFont);
  auto* input = new QLineEdit(initial, dialog);
  input->setObjectName(QStringLiteral("jump-to-time-input"));
  input->setAccessibleName(dialog->windowTitle());
  input->setPlaceholderText(QStringLiteral("1:23:45"));
  // The current position is filled in and selected, so typing replaces it, while Enter alone
  // accepts it as it stands.
  input->selectAll();
  auto* hint = new QLabel(dialog);
  hint->setObjectName(QStringLiteral("jump-to-time-hint"));
  QFont hintFont = hint->font();
  hintFont.setPointSize(12);
  hint->setFont(hintFont);
  hint->hide();
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(commandText(this, PlayerPageText::Cancel), dialog);
  cancel->setObjectName(QStringLiteral("jump-to-time-cancel"));
  // Qt makes push buttons in a dialog auto-default, so Enter in the field could also press one of
  // them. With this off on both buttons, Enter goes only through returnPressed to tryGo.
  cancel->setAutoDefault(false);
  auto* go = new QPushButton(commandText(this, PlayerPageText::Go), dialog);
  go->setObjectName(QStringLiteral("jump-to-time-go"));
  go->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(go);
  column->addWidget(heading);
  column->addWidget(input);
  column->addWidget(hint);
  column->addLayout(buttons);

  // Shared between this coroutine and the copies of tryGo held by the two connections. It stays
  // empty unless valid text was accepted, which is how a dismissed dialog is told from an answer.
  auto answer = std::make_shared<std::optional<Micros>>();
  auto tryGo = [dialog, input, hint, answer, this] {
    const auto value = parseClock(input->text());
    // Text that does not parse shows the hint and leaves the dialog open, so the user can correct
    // it.
    if (!value) {
      hint->setText(commandText(this, PlayerPageText::JumpHint));
      hint->show();
      return;
    }
    *answer = *value;
    dialog->accept();
  };
  QObject::connect(go, &QPushButton::clicked, dialog, tryGo);
  QObject::connect(input, &QLineEdit::returnPressed, dialog, tryGo);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // open() returns at once, unlike exec(); the coroutine then waits for finished, which both
  // accept() and reject() emit.
  dialog->open();
  input->setFocus();
  auto finishing = qCoro(dialog, &QDialog::finished);
  co_await std::move(finishing);
  const std::optional<Micros> chosen = *answer;
  // Deferred, because this code may still be running inside the dialog's own finished signal.
  dialog->deleteLater();
  if (!self || !self->mounted_ || !chosen) co_return false;
  // seekTo() tests seekable() again, which matters because the media may have changed while the
  // dialog was open.
  self->seekTo(*chosen);
  co_return true;
}

// ---- speed, volume, sleep, loop, repeat

QCoro::Task<void> PlayerPage::setSpeed(double speed) {
  QPointer<PlayerPage> self(this);
  QCoro::Task<std::optional<double>> setting = player_->tools().setSpeed(speed);
  const std::optional<double> applied = co_await std::move(setting);
  if (applied && self && self->mounted_) self->flashMessage(glyph::speed, formatSpeed(*applied));
}

QCoro::Task<void> PlayerPage::setVolume(int volume) {
  QPointer<PlayerPage> self(this);
  QCoro::Task<std::optional<int>> setting = player_->tools().setVolume(volume);
  const std::optional<int> applied = co_await std::move(setting);
  if (applied && self && self->mounted_) {
    self->flashMessage(*applied == 0 ? glyph::muted : glyph::volume,
                       QString::number(*applied) + QLatin1Char('%'));
  }
}

QCoro::Task<void> PlayerPage::toggleMute() {
  QPointer<PlayerPage> self(this);
  QCoro::Task<std::optional<int>> toggling = player_->tools().toggleMute();
  const std::optional<int> applied = co_await std::move(toggling);
  if (!applied || !self || !self->mounted_) co_return;
  // Zero after the toggle means that the sound is now off; any other value is the volume it came
  // back to, shown as a percentage.
  if (*applied == 0) {
    self->flashMessage(glyph::muted, commandText(self, PlayerPageText::Muted));
  } else {
    self->flashMessage(glyph::volume, QString::number(*applied) + QLatin1Char('%'));
  }
}

void PlayerPage::setSleep(std::optional<int> minutes) {
  player_->tools().setSleep(minutes);
  ensureClock();
}

// Keeps the clock timer running exactly while a sleep time is set. A timer that already runs is
// not started again, since start() would restart its interval. player_ is tested so that the call
// also works without a controller.
void PlayerPage::ensureClock() {
  if (player_ && player_->tools().state().sleepAt) {
    if (!clockTimer_.isActive()) clockTimer_.start();
  } else {
    clockTimer_.stop();
  }
}

void PlayerPage::advanceAb() {
  if (!seekable()) return;
  // The returned loop is the state after the step, and it picks the message: both ends set shows
  // the range, only the first shows its time, and neither says that the loop was cleared.
  const AbLoop loop = player_->tools().advanceAb();
  QString text;
  if (loop.a && loop.b) {
    text = commandText(this, PlayerPageText::Looping) + formatTime(*loop.a) +
           QStringLiteral(" – ") + formatTime(*loop.b);
  } else if (loop.a) {
    text = commandText(this, PlayerPageText::ASetAt) + formatTime(*loop.a);
  } else {
    text = commandText(this, PlayerPageText::AbCleared);
  }
  flashMessage(glyph::repeat, text);
}

void PlayerPage::cycleRepeat() {
  const bool on = player_->tools().toggleRepeat();
  flashMessage(on ? glyph::repeat : glyph::repeatOff,
               commandText(this, on ? PlayerPageText::RepeatOn : PlayerPageText::RepeatOff));
}

// ---- frame and statistics

void PlayerPage::setFrame(VideoFrameSettings frame) {
  frame_ = frame;
  QString text = fitLabel(frame.mode, this) + QStringLiteral(" · ");
  // Clamped for the label only, so that the lookup stays within 0 to kVideoAspectCount - 1; frame_
  // keeps the index as it was given.
  const int index = std::clamp(frame.aspectIndex, 0, kVideoAspectCount - 1);
  text += index == 0 ? commandText(this, PlayerPageText::AspectDefault) : videoAspectLabel(index);
  // The zoom is named only when it differs from 1.0. The small tolerance keeps a value such as
  // 1.0000000000000002, left by repeated steps, from counting as a change.
  if (std::abs(frame.zoom - 1.0) > 1e-9)
    text += QStringLiteral(" · ") + zoomLabel(frame.zoom, this);
  rebuild();
  flashMessage(glyph::frame, text);
}

void PlayerPage::openFrame() {
  settingsTab_ = SettingsTab::picture;
  if (panel_ != PlayerPanel::settings) openPanel(PlayerPanel::settings);
}

void PlayerPage::openSync() {
  settingsTab_ = SettingsTab::sync;
  if (panel_ != PlayerPanel::settings) openPanel(PlayerPanel::settings);
}

void PlayerPage::toggleStatsOverlay() {
  statsOverlay_ = !statsOverlay_;
  rebuild();
  if (statsOverlay_) loadInfo();
  // Called on both turns of the switch and after the flag has changed, while the media information
  // is loaded only when the overlay comes on.
  updateStatsPolling();
}

// Saves the current picture under the page's title. An engine without snapshots or a disabled page
// is left silently; a status other than playing or paused gives the failure toast without trying.
QCoro::Task<void> PlayerPage::takeSnapshot() {
  if (!backend_->supportsSnapshot() || !enabled()) co_return;
  QPointer<PlayerPage> self(this);
  const auto status = snapshot()->status;
  if (status != PlaybackStatus::playing && status != PlaybackStatus::paused) {
    toast(commandText(this, PlayerPageText::SnapshotFailed), true);
    co_return;
  }
  // Taken before the wait, so the name belongs to the media that was playing when the user asked.
  const QString name = title();
  QCoro::Task<QString> saving = player_->tools().saveSnapshot(false, name);
  QString path;
  std::exception_ptr failure;
  try {
    path = co_await std::move(saving);
  } catch (...) {
    // Kept for later, so that the page is checked first and success and failure then go on from
    // the same point.
    failure = std::current_exception();
  }
  if (!self || !self->mounted_) co_return;
  if (failure) {
    // Addresses are taken out of the error text before it reaches the log; the user sees only the
    // general failure message.
    const QString text = redactAddresses(exceptionText(failure));
    CDL_WARN("player").noquote() << "Snapshot failed: " + text + "\n" + currentStackTrace();
    self->toast(commandText(self, PlayerPageText::SnapshotFailed), true);
    co_return;
  }
  self->toast(commandText(self, PlayerPageText::SnapshotSaved) + path, false);
}

void PlayerPage::startBoost() {
  // The controls' hide timer is cancelled only when a boost really began; endBoost() schedules it
  // again only when one really ended, so a stray release does not touch the timer.
  if (player_->tools().startBoost()) autoHide_->cancel();
}

void PlayerPage::endBoost() {
  if (player_ && player_->tools().endBoost()) scheduleHide();
}

void PlayerPage::flashMessage(char32_t icon, QString text, std::optional<QString> detail) {
  flash_ = PageFlash{icon, std::move(text), std::move(detail)};
  // Starting a running QTimer restarts it, so a message that replaces another gets its full time
  // on screen.
  flashTimer_.start();
  refreshLayers();
}

// ---- audio and subtitles

QCoro::Task<void> PlayerPage::loadTracks() {
  QPointer<PlayerPage> self(this);
  QCoro::Task<void> audio = player_->audio().refresh();
  try {
    co_await std::move(audio);
  } catch (const std::exception&) {
    CDL_DEBUG("player") << "Track listing failed: " << currentExceptionText();
    co_return;
  }
  if (!self || !self->player_) co_return;
  QCoro::Task<void> subtitles = self->player_->subtitles().refresh();
  try {
    co_await std::move(subtitles);
  } catch (const std::exception&) {
    CDL_DEBUG("player") << "Track listing failed: " << currentExceptionText();
  }
}

QString PlayerPage::audioName(const playback::PlayerAudioTrack& track) const {
  if (!track.title.isEmpty()) return track.title;
  return commandText(this, PlayerPageText::AudioTrackNumbered) + QString::number(track.id);
}

// A recognized subtitle is named by its time of creation, in local time, and an external one by
// its own name. An option without a name falls back to a number, with 0 when the player gave no
// id.
QString PlayerPage::subtitleName(const SubtitleOption& option) const {
  if (option.isRecognized()) {
    const auto& subtitle = std::get<RecognizedSubtitleSource>(option.source).subtitle;
    return commandText(this, PlayerPageText::Recognised) + QStringLiteral(" · ") +
           commandText(this, PlayerPageText::SavedAt) +
           subtitle.created.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  }
  if (option.isExternal()) return option.name;
  if (!option.name.isEmpty()) return option.name;
  return commandText(this, PlayerPageText::SubtitleNumbered) +
         QString::number(option.playerId.value_or(0));
}

std::optional<QString> PlayerPage::subtitleDetail(const SubtitleOption& option) const {
  // Comes first, so an option that is still loading shows that instead of its language or range.
  if (option.pending) return commandText(this, PlayerPageText::Loading);
  if (option.isRecognized()) {
    return recognizedDetail(std::get<RecognizedSubtitleSource>(option.source).subtitle);
  }
  if (option.isEmbedded() && option.language && !option.language->isEmpty()) {
    return option.language;
  }
  return std::nullopt;
}

// Joins the parts that are present with " · ": the language, the covered range or the
// whole-episode text, then the model. With no language and no model, only the middle part is left,
// without separators.
QString PlayerPage::recognizedDetail(const RecognizedSubtitle& subtitle) const {
  QStringList parts;
  if (subtitle.language && !subtitle.language->isEmpty()) parts << *subtitle.language;
  if (subtitle.partial) {
    parts << commandText(this, PlayerPageText::Partial) + clockLabel(subtitle.rangeStartMs) +
                 QStringLiteral("–") + clockLabel(subtitle.rangeEndMs);
  } else {
    parts << commandText(this, PlayerPageText::WholeEpisode);
  }
  if (subtitle.modelId && !subtitle.modelId->isEmpty()) parts << *subtitle.modelId;
  return parts.join(QStringLiteral(" · "));
}

QCoro::Task<void> PlayerPage::chooseSubtitle(SubtitleOption option) {
  // Only the key travels on, so applySubtitle() looks the option up again after its waits.
  SubtitleSelection selection = SubtitleChosen{option.key};
  QCoro::Task<void> applying = applySubtitle(selection);
  co_await std::move(applying);
}

QCoro::Task<void> PlayerPage::subtitleOff() {
  SubtitleSelection selection = SubtitleOff{};
  QCoro::Task<void> applying = applySubtitle(selection);
  co_await std::move(applying);
}

// Applies a selection, waits for a pending save of the shared rule if there is one, then shows
// what was chosen. A failed save gives a toast, but the message still follows, because the
// subtitle itself has been applied.
QCoro::Task<void> PlayerPage::applySubtitle(SubtitleSelection selection) {
  if (!enabled()) co_return;
  QPointer<PlayerPage> self(this);
  const SubtitleSelection chosen = selection;
  QCoro::Task<bool> applying = player_->subtitles().apply(chosen);
  const bool applied = co_await std::move(applying);
  if (!applied || !self || !self->mounted_) co_return;
  if (auto pending = self->player_->history().pendingRuleSave) {
    QFuture<void> saving = *pending;
    QCoro::Task<void> waiting = awaitFuture(saving);
    // The catch block only notes the failure; the toast needs the page, which has to be checked
    // first after the wait.
    bool failed = false;
    try {
      co_await std::move(waiting);
    } catch (const std::exception&) {
      failed = true;
    }
    if (!self || !self->mounted_) co_return;
    if (failed) self->toast(commandText(self, PlayerPageText::SharedRuleNotSaved), true);
  }
  QString text;
  if (std::holds_alternative<SubtitleOff>(chosen)) {
    text = commandText(self, PlayerPageText::SubtitlesOff);
  } else if (const auto* picked = std::get_if<SubtitleChosen>(&chosen)) {
    const SubtitleOption* option = self->player_->subtitles().state().option(picked->key);
    // The list may have changed during the waits, so a key that is no longer found gets the
    // general word.
    text = option ? self->subtitleName(*option) : commandText(self, PlayerPageText::SubtitlesWord);
  } else {
    text = commandText(self, PlayerPageText::SubtitlesWord);
  }
  self->flashMessage(glyph::subtitles, text);
}

QCoro::Task<void> PlayerPage::toggleSubtitles() {
  QPointer<PlayerPage> self(this);
  // The tracks are loaded again only when subtitles are off and one has to be found to turn on. On
  // the other path nothing has been awaited yet, so self is still valid below without a check.
  if (std::holds_alternative<SubtitleOff>(player_->subtitles().state().selection)) {
    QCoro::Task<void> loading = loadTracks();
    co_await std::move(loading);
    if (!self || !self->mounted_) co_return;
  }
  const auto target = self->player_->subtitles().state().toggleTarget();
  if (!target) co_return;
  QCoro::Task<void> applying = self->applySubtitle(*target);
  co_await std::move(applying);
}

QCoro::Task<void> PlayerPage::cycleSubtitle(int step) {
  QPointer<PlayerPage> self(this);
  QCoro::Task<void> loading = loadTracks();
  co_await std::move(loading);
  if (!self || !self->mounted_) co_return;
  // Chosen after the refresh, so the step counts over the current list. Without a target the user
  // is told that there are no subtitles.
  const auto target = self->player_->subtitles().state().cycleTarget(step);
  if (!target) {
    self->flashMessage(glyph::subtitles, commandText(self, PlayerPageText::NoSubtitles));
    co_return;
  }
  QCoro::Task<void> applying = self->applySubtitle(*target);
  co_await std::move(applying);
}

QCoro::Task<void> PlayerPage::cycleAudioTrack() {
  QPointer<PlayerPage> self(this);
  QCoro::Task<void> loading = loadTracks();
  co_await std::move(loading);
  if (!self || !self->mounted_) co_return;
  const auto next = self->player_->audio().state().nextTrack();
  if (!next) {
    self->flashMessage(glyph::audio, commandText(self, PlayerPageText::NoAudioTracks));
    co_return;
  }
  QCoro::Task<void> selecting = self->selectAudio(*next);
  co_await std::move(selecting);
}

QCoro::Task<void> PlayerPage::selectAudio(int id) {
  if (!enabled()) co_return;
  QPointer<PlayerPage> self(this);
  QCoro::Task<bool> selecting = player_->audio().select(id);
  const bool selected = co_await std::move(selecting);
  if (!selected || !self || !self->mounted_) co_return;
  // The general text remains when no track in the current list has this id.
  QString text = commandText(self, PlayerPageText::AudioTrack);
  for (const auto& track : self->player_->audio().state().tracks) {
    if (track.id == id) text = self->audioName(track);
  }
  self->flashMessage(glyph::audio, text);
}

// Asks for a file and adds it to the subtitles. A failed dialog is logged and then treated like a
// dismissed one, unlike pickSubtitleFileDialog(), which throws to its caller.
QCoro::Task<void> PlayerPage::addSubtitleFile() {
  if (!backend_->supportsExternalSubtitles() || !enabled()) co_return;
  QPointer<PlayerPage> self(this);
  panelOpened();
  auto pick = options_.pickSubtitleFile;
  if (!pick) pick = [](QWidget* parent) { return pickSubtitleFile(parent); };
  QCoro::Task<std::optional<QUrl>> picking = pick(this);
  std::optional<QUrl> file;
  try {
    file = co_await std::move(picking);
  } catch (const std::exception&) {
    CDL_DEBUG("player") << "Subtitle selection failed: " << currentExceptionText();
  }
  if (!self) co_return;
  // Must come before the mounted_ test, so that the count of open dialogs also goes down on an
  // early return.
  self->panelClosed();
  if (!file || !self->mounted_) co_return;
  const QUrl picked = *file;
  QCoro::Task<bool> adding = self->player_->subtitles().addFile(picked);
  const bool added = co_await std::move(adding);
  if (!added || !self || !self->mounted_) co_return;
  // Only the last part of the path is shown: "/a/b/en.srt" gives "en.srt".
  const QStringList segments = picked.path().split(QLatin1Char('/'));
  const QString name =
      picked.path().isEmpty() ? commandText(self, PlayerPageText::SubtitlesWord) : segments.last();
  self->flashMessage(glyph::subtitles, name);
}

QCoro::Task<void> PlayerPage::setSubtitleDelay(Micros delay) {
  QPointer<PlayerPage> self(this);
  QCoro::Task<bool> setting = player_->subtitles().setDelay(delay);
  const bool set = co_await std::move(setting);
  if (set && self && self->mounted_) {
    // Shows the delay that was asked for, since setDelay() reports only whether it was set.
    // setAudioDelay() does the same.
    self->flashMessage(glyph::subtitles,
                       commandText(self, PlayerPageText::SubtitleDelay) + formatDelay(delay));
  }
}

QCoro::Task<void> PlayerPage::setAudioDelay(Micros delay) {
  QPointer<PlayerPage> self(this);
  QCoro::Task<bool> setting = player_->audio().setDelay(delay);
  const bool set = co_await std::move(setting);
  if (set && self && self->mounted_) {
    self->flashMessage(glyph::audio,
                       commandText(self, PlayerPageText::AudioDelay) + formatDelay(delay));
  }
}

void PlayerPage::setSubtitleScale(double scale) {
  if (AppThemeController* appearance = appearanceOf(this)) {
    // Stored as the preference; its change reaches the engine through applyAppearance.
    if (appearance != appearance_) applyAppearance();
    appearance->setSubtitleScale(scale);
  } else {
    subtitleScale_ = scale;
    applySubtitleScale(scale);
  }
  flashMessage(glyph::subtitles,
               commandText(this, PlayerPageText::SubtitleSize) + formatSubtitleScale(scale));
}

void PlayerPage::applySubtitleScale(double scale) {
  // The lambda captures nothing and takes its values as parameters, because those are copied into
  // the coroutine frame. Captures would live in the temporary lambda and be gone once the
  // coroutine resumed after a wait.
  detach(
      [](QPointer<PlayerPage> page, double value) -> QCoro::Task<void> {
        if (!page) co_return;
        QCoro::Task<void> setting = page->backend().setSubtitleScale(value);
        QCoro::Task<bool> adjusting = page->adjust(std::move(setting));
        co_await std::move(adjusting);
      }(QPointer<PlayerPage>(this), scale),
      QStringLiteral("Subtitle size"));
}

// Offers the file name as a second line under a library title, and only when it adds something.
// With the title "Pilot", "Show.S01E01.mkv" gives "Show.S01E01", while "Pilot.mkv" gives nothing,
// since both sides are compared without extensions.
std::optional<QString> PlayerPage::secondaryTitle() const {
  if (!player_ || !player_->state().name || !libraryTitle_) return std::nullopt;
  const QString name = withoutExtension(*player_->state().name);
  const QString title = withoutExtension(*libraryTitle_);
  if (name.isEmpty() || name == title) return std::nullopt;
  return name;
}

}  // namespace cdl::player
