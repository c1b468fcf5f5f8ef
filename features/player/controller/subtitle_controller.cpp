/*
 * Turns subtitle requests into playback backend calls and keeps the published state in step with
 * the results. Backend track lists pass through absorb, and publish merges them with attached
 * files and saved subtitles before emitting changed. Requests that change the selection go through
 * enqueue, which chains them on one future and drops a waiting request once a newer one exists.
 * Coroutines carry the generation they started in and check it after waiting, so work begun before
 * a reset or dispose cannot write into later state. Restore runs through the same queue but does
 * not write to the history.
 */
#include "features/player/controller/subtitle_controller.h"

#include <qcoro/qcorotimer.h>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/player/controller/playback_history.h"
#include "packages/playback/media_input_error.h"

namespace cdl::player {

using namespace std::chrono_literals;

namespace {

// Takes the last non-empty path segment, so a path of /a/b/ gives "b". An address without a path
// falls back to its full text, so the name is not lost.
QString fileNameOf(const QUrl& file) {
  const QStringList segments = file.path().split(u'/', Qt::SkipEmptyParts);
  if (segments.isEmpty()) return file.toString();
  return segments.last();
}

}  // namespace

SubtitleController::SubtitleController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // Later code calls these three functions without checking them, so each needs a fallback here.
  // The engine fallback captures the backend pointer alone and so does not depend on this object.
  if (!options_.adjust) options_.adjust = quietAdjust();
  if (!options_.activeEngine) {
    playback::PlayerBackend* backend = options_.backend;
    options_.activeEngine = [backend] { return backend; };
  }
  if (!options_.systemLanguages) options_.systemLanguages = &SubtitleController::systemLanguages;
}

QStringList SubtitleController::systemLanguages() {
  QStringList codes;
  // The system's order of preference is kept, and region tags collapse to their language, so
  // "en-US" followed by "en" gives "en" twice.
  for (const QString& tag : QLocale::system().uiLanguages()) {
    const QLocale locale(tag);
    // QLocale replaces deprecated subtags ("iw" is Hebrew, "in" Indonesian).
    codes << QLocale::languageToCode(locale.language());
  }
  return codes;
}

// The pointer leads into a vector that attaching, a failed attach and reset all change. Look it up
// again after every co_await instead of keeping it.
SubtitleController::Attachment* SubtitleController::attachment(const QString& key) {
  for (auto& candidate : attachments_) {
    if (candidate.key == key) return &candidate;
  }
  return nullptr;
}

bool SubtitleController::sidecarTrack(int trackId) const {
  for (const auto& track : tracks_) {
    if (track.id == trackId) return track.external == true;
  }
  return false;
}

// ---- serial queue

QCoro::Task<bool> SubtitleController::enqueue(Work work) {
  // QCoro tasks start at the call, so the ticket and generation are taken in call order. If A runs
  // with ticket 1 while B (2) and C (3) wait, B finds the latest ticket is 3 and returns false
  // without running, then C runs. A request that has already started is not interrupted by a newer
  // one.
  QPointer<SubtitleController> self(this);
  const int ticket = ++latestRequest_;
  const int generation = generation_;
  QFuture<void> previous = tail_;
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  // The tail is replaced before waiting, so the next caller queues behind this request and not
  // beside it.
  tail_ = done->future();
  if (previous.isValid() && !previous.isFinished()) {
    QCoro::Task<void> waiting = awaitFuture(previous);
    // An exception from the wait must not keep this request from its turn.
    try {
      co_await std::move(waiting);
    } catch (const std::exception&) {
    }
  }
  bool result = false;
  std::exception_ptr error;
  // The controller may have been destroyed during the wait, so self is tested before any member is
  // read.
  if (self && ticket == self->latestRequest_ && self->current(generation)) {
    // The lambda's captures live in work, which this coroutine's frame holds until the task has
    // ended. Passing a temporary instead would leave the running task with dangling captures.
    QCoro::Task<bool> running = work(generation);
    try {
      result = co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Finish before rethrowing: the next request waits on this promise, even when this one failed or
  // was skipped.
  done->finish();
  if (error) std::rethrow_exception(error);
  co_return result;
}

// ---- options

void SubtitleController::absorb(const QList<playback::PlayerSubtitleTrack>& tracks) {
  // The engine does not say which track came from which added file, so ids are paired by arrival.
  // With ids 1 and 2 seen and one attachment lacking an id, a list of 1, 2, 3 gives that
  // attachment id 3. If several lack one, the oldest is served first, and each new id goes to one
  // attachment at most.
  for (const auto& track : tracks) {
    if (seen_.contains(track.id)) continue;
    seen_.insert(track.id);
    for (auto& candidate : attachments_) {
      if (!candidate.trackId) {
        candidate.trackId = track.id;
        break;
      }
    }
  }
  tracks_ = tracks;
}

// Rebuilds the whole option list in a fixed order: embedded tracks, added files, saved subtitles,
// then attached recognised subtitles that are no longer saved. An argument left empty keeps the
// present selection or last choice. After dispose nothing changes and no signal is sent.
void SubtitleController::publish(std::optional<SubtitleSelection> selection,
                                 std::optional<QString> lastChosen) {
  if (disposed_) return;
  // Tracks that belong to an attachment are held back from the embedded ones, or an added file
  // would be listed twice.
  QSet<int> attached;
  for (const auto& candidate : attachments_) {
    if (candidate.trackId) attached.insert(*candidate.trackId);
  }
  QList<SubtitleOption> options;
  for (const auto& track : tracks_) {
    if (attached.contains(track.id)) continue;
    SubtitleOption option;
    option.key = SubtitleOption::embeddedKey(track.id);
    option.source = EmbeddedSubtitle{};
    option.name = track.title;
    option.language = track.language;
    option.playerId = track.id;
    option.isDefault = track.isDefault;
    option.forced = track.forced;
    options << option;
  }
  auto fromAttachment = [](const Attachment& a, QString name) {
    SubtitleOption option;
    option.key = a.key;
    option.source = a.source;
    option.name = std::move(name);
    option.playerId = a.trackId;
    // An attachment stays pending until absorb has given it a track id.
    option.pending = !a.trackId;
    return option;
  };
  for (const auto& candidate : attachments_) {
    if (std::holds_alternative<ExternalSubtitle>(candidate.source)) {
      options << fromAttachment(candidate, fileNameOf(candidate.file));
    }
  }
  QSet<QString> savedKeys;
  for (const auto& subtitle : saved_) {
    const QString key = SubtitleOption::recognizedKey(subtitle.bindingId);
    savedKeys.insert(key);
    const QString name = subtitle.language.value_or(QString());
    // Once a saved subtitle is attached, its option is built from the attachment, so that it
    // carries the player id and chooseWork selects the track instead of attaching the file again.
    if (const Attachment* found = attachment(key)) {
      options << fromAttachment(*found, name);
    } else {
      SubtitleOption option;
      option.key = key;
      option.source = RecognizedSubtitleSource{subtitle};
      option.name = name;
      options << option;
    }
  }
  // An attached subtitle can vanish from the saved list while the engine still has its track. It
  // stays selectable under its file name.
  for (const auto& candidate : attachments_) {
    if (std::holds_alternative<RecognizedSubtitleSource>(candidate.source) &&
        !savedKeys.contains(candidate.key)) {
      options << fromAttachment(candidate, fileNameOf(candidate.file));
    }
  }
  state_.options = options;
  if (selection) state_.selection = *selection;
  if (lastChosen) state_.lastChosen = lastChosen;
  emit changed();
}

void SubtitleController::recordChosen(const QString& key) {
  publish(SubtitleSelection{SubtitleChosen{key}}, key);
  // While restoring, the choice is shown but not stored, so an automatic pick does not overwrite
  // what the user chose earlier.
  if (restoring_ || !options_.history) return;
  if (const SubtitleOption* option = state_.option(key)) {
    options_.history->saveSubtitleChoice(subtitleChoiceOf(*option));
  }
}

// ---- selection requests

QCoro::Task<bool> SubtitleController::choose(QString key) {
  QPointer<SubtitleController> self(this);
  const QString chosen = key;
  // Work may use self unchecked at its start because enqueue tests the controller just before
  // calling it.
  Work work = [self, chosen](int generation) -> QCoro::Task<bool> {
    return self->chooseWork(chosen, generation);
  };
  QCoro::Task<bool> queued = enqueue(work);
  co_return co_await std::move(queued);
}

// Takes one of three routes: a known track id is selected directly, a recognised subtitle not yet
// attached is added from its file, and an attachment without an id is waited for and then
// selected. An unknown key gives false.
QCoro::Task<bool> SubtitleController::chooseWork(QString key, int generation) {
  QPointer<SubtitleController> self(this);
  const SubtitleOption* found = state_.option(key);
  if (!found) co_return false;
  // Copied because publish replaces the option list while this coroutine is suspended, which would
  // leave the pointer dangling.
  const SubtitleOption option = *found;
  // A local copy keeps the callable alive if the controller is destroyed during the wait.
  auto adjust = options_.adjust;
  bool ok = false;
  if (option.playerId) {
    QCoro::Task<void> call = options_.backend->setSubtitleTrack(*option.playerId);
    QCoro::Task<bool> adjusting = adjust(std::move(call));
    ok = co_await std::move(adjusting);
  } else if (!attachment(key)) {
    const auto* recognized = std::get_if<RecognizedSubtitleSource>(&option.source);
    // An option with neither a track id nor a recognised source has nothing to select or attach.
    if (!recognized) co_return false;
    Attachment made{key, QUrl::fromLocalFile(recognized->subtitle.path), option.source, {}};
    QCoro::Task<void> call = attachSteps(made, generation);
    QCoro::Task<bool> adjusting = adjust(std::move(call));
    ok = co_await std::move(adjusting);
  } else {
    QCoro::Task<void> call = awaitThenSelect(key, generation);
    QCoro::Task<bool> adjusting = adjust(std::move(call));
    ok = co_await std::move(adjusting);
  }
  if (!ok || !self || !self->current(generation)) co_return false;
  self->recordChosen(key);
  co_return true;
}

// Adds a file to the engine and waits for its track to be reported. The attachment is registered
// before the engine call, so listeners see it as pending meanwhile.
QCoro::Task<void> SubtitleController::attachSteps(Attachment made, int generation) {
  QPointer<SubtitleController> self(this);
  const Attachment added = made;
  QCoro::Task<QList<playback::PlayerSubtitleTrack>> listing = options_.backend->getSubtitleTracks();
  const auto tracks = co_await std::move(listing);
  if (!self || !self->current(generation)) co_return;
  // The existing tracks must be absorbed before the attachment is registered. Otherwise absorb
  // could take an old track it had not yet seen for the new file's.
  self->absorb(tracks);
  self->attachments_.push_back(added);
  self->publish();
  QCoro::Task<void> adding = self->options_.backend->addExternalSubtitle(added.file);
  std::exception_ptr error;
  try {
    co_await std::move(adding);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (self && self->current(generation)) {
      // Without this removal a second attempt would find the attachment and wait for a track that
      // never comes, instead of adding the file again. After a reset the list has already been
      // cleared.
      std::erase_if(self->attachments_, [&](const Attachment& a) { return a.key == added.key; });
      self->publish();
    }
    std::rethrow_exception(error);
  }
  if (!self) co_return;
  QCoro::Task<void> waiting = self->awaitTrack(added.key, generation);
  co_await std::move(waiting);
}

// Polls up to 15 times with 100 ms between, about 1.5 seconds plus the time of the listings. A
// track reported on the third poll has cost two pauses, 200 ms. Running out of attempts is not an
// error here: the attachment simply stays pending, and callers that need the id must check for it.
QCoro::Task<void> SubtitleController::awaitTrack(QString key, int generation) {
  QPointer<SubtitleController> self(this);
  const QString wanted = key;
  for (int attempt = 0; attempt < 15; ++attempt) {
    if (!self || !self->current(generation)) co_return;
    // The engine is asked for anew on each round, since it may be gone after a pause.
    playback::PlayerBackend* engine = self->options_.activeEngine();
    if (!engine) throw playback::PlayerStateError(QStringLiteral("no media opened"));
    QCoro::Task<QList<playback::PlayerSubtitleTrack>> listing = engine->getSubtitleTracks();
    const auto tracks = co_await std::move(listing);
    if (!self || !self->current(generation)) co_return;
    self->absorb(tracks);
    self->publish();
    const Attachment* found = self->attachment(wanted);
    if (!found || found->trackId) co_return;
    co_await QCoro::sleepFor(100ms);
  }
}

QCoro::Task<void> SubtitleController::awaitThenSelect(QString key, int generation) {
  QPointer<SubtitleController> self(this);
  const QString wanted = key;
  QCoro::Task<void> waiting = awaitTrack(wanted, generation);
  co_await std::move(waiting);
  if (!self) co_return;
  const Attachment* found = self->attachment(wanted);
  // awaitTrack also returns quietly when time runs out or the media was reset, so a missing id has
  // to be turned into a failure here.
  if (!found || !found->trackId) throw std::runtime_error("Subtitle track not reported yet");
  QCoro::Task<void> selecting = self->options_.backend->setSubtitleTrack(*found->trackId);
  co_await std::move(selecting);
}

QCoro::Task<bool> SubtitleController::addFile(QUrl file) {
  QPointer<SubtitleController> self(this);
  const QUrl added = file;
  const QString key = SubtitleOption::externalKey(added);
  // A file that is already attached is selected again, not added to the engine a second time.
  if (attachment(key)) {
    QCoro::Task<bool> choosing = choose(key);
    co_return co_await std::move(choosing);
  }
  Work work = [self, key, added](int generation) -> QCoro::Task<bool> {
    return self->addWork(key, added, generation);
  };
  QCoro::Task<bool> queued = enqueue(work);
  co_return co_await std::move(queued);
}

QCoro::Task<bool> SubtitleController::addWork(QString key, QUrl file, int generation) {
  QPointer<SubtitleController> self(this);
  const QString wanted = key;
  Attachment made{wanted, file, ExternalSubtitle{file}, {}};
  auto adjust = options_.adjust;
  QCoro::Task<void> call = attachSteps(made, generation);
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  // No separate track selection follows: a successful add is itself recorded as the choice.
  const bool ok = co_await std::move(adjusting);
  if (!ok || !self || !self->current(generation)) co_return false;
  self->recordChosen(wanted);
  co_return true;
}

QCoro::Task<bool> SubtitleController::chooseRecognized(RecognizedSubtitle subtitle) {
  const QString key = SubtitleOption::recognizedKey(subtitle.bindingId);
  // chooseWork refuses keys without an option, so a subtitle that is not listed yet is put in the
  // saved list and published first.
  if (!state_.option(key)) {
    saved_.prepend(subtitle);
    publish();
  }
  QCoro::Task<bool> choosing = choose(key);
  co_return co_await std::move(choosing);
}

QCoro::Task<bool> SubtitleController::turnOff() {
  QPointer<SubtitleController> self(this);
  Work work = [self](int generation) -> QCoro::Task<bool> { return self->turnOffWork(generation); };
  QCoro::Task<bool> queued = enqueue(work);
  co_return co_await std::move(queued);
}

QCoro::Task<bool> SubtitleController::turnOffWork(int generation) {
  QPointer<SubtitleController> self(this);
  auto adjust = options_.adjust;
  QCoro::Task<void> call = options_.backend->disableSubtitle();
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  const bool ok = co_await std::move(adjusting);
  if (!ok || !self || !self->current(generation)) co_return false;
  // Only the selection changes; the last chosen key is kept.
  self->publish(SubtitleSelection{SubtitleOff{}});
  if (!self->restoring_ && self->options_.history) {
    self->options_.history->saveSubtitleChoice(OffChoice{});
  }
  co_return true;
}

QCoro::Task<bool> SubtitleController::apply(SubtitleSelection selection) {
  if (const auto* chosen = std::get_if<SubtitleChosen>(&selection)) {
    QCoro::Task<bool> choosing = choose(chosen->key);
    co_return co_await std::move(choosing);
  }
  if (std::holds_alternative<SubtitleOff>(selection)) {
    QCoro::Task<bool> off = turnOff();
    co_return co_await std::move(off);
  }
  // The default selection names nothing to apply.
  co_return false;
}

// Runs outside the queue, so changing the delay does not take a ticket and cannot displace a
// waiting selection.
QCoro::Task<bool> SubtitleController::setDelay(playback::Micros delay) {
  if (!options_.backend->supportsDelays()) co_return false;
  QPointer<SubtitleController> self(this);
  auto adjust = options_.adjust;
  QCoro::Task<void> call = options_.backend->setSubtitleDelay(delay);
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  const bool ok = co_await std::move(adjusting);
  if (!ok || !self || self->disposed_) co_return false;
  self->state_.delay = delay;
  emit self->changed();
  co_return true;
}

// ---- reading

QCoro::Task<void> SubtitleController::refresh() {
  QPointer<SubtitleController> self(this);
  // Taken before both reads, so a reset during either one discards both results together.
  const int generation = generation_;
  QCoro::Task<QList<playback::PlayerSubtitleTrack>> listing = options_.backend->getSubtitleTracks();
  const auto tracks = co_await std::move(listing);
  if (!self) co_return;
  QCoro::Task<QList<RecognizedSubtitle>> reading = self->savedSubtitles();
  const auto saved = co_await std::move(reading);
  if (!self || !self->current(generation)) co_return;
  self->absorb(tracks);
  self->saved_ = saved;
  self->publish();
}

QCoro::Task<QList<RecognizedSubtitle>> SubtitleController::savedSubtitles() {
  const auto ref = options_.currentResource ? options_.currentResource() : std::nullopt;
  // Recognised subtitles can only be shown by attaching their files, so a backend without external
  // subtitles gets an empty list, as does media without a resource.
  if (!ref || !options_.recognized || !options_.backend->supportsExternalSubtitles()) {
    co_return QList<RecognizedSubtitle>{};
  }
  QCoro::Task<QList<RecognizedSubtitle>> listing = options_.recognized->list(*ref);
  QList<RecognizedSubtitle> saved;
  try {
    saved = co_await std::move(listing);
  } catch (const std::exception&) {
    // A failed listing counts as empty, so refresh can still publish the engine's tracks.
    CDL_WARN("playback") << "Saved subtitles unavailable:" << currentExceptionText();
  }
  co_return saved;
}

QCoro::Task<void> SubtitleController::reloadSaved() {
  // The first call with a library subscribes; later changes come back through this same method.
  if (!subscribed_ && options_.recognized) {
    subscribed_ = true;
    options_.recognized->onChanges(
        this, [this] { detach(reloadSaved(), QStringLiteral("Saved subtitles reload")); });
  }
  // Calls during a running reload are folded together: three changes while one listing is read
  // lead to one further listing, not three.
  if (reloading_) {
    reloadAgain_ = true;
    co_return;
  }
  reloading_ = true;
  QPointer<SubtitleController> self(this);
  QCoro::Task<void> looping = reloadLoop();
  std::exception_ptr error;
  try {
    co_await std::move(looping);
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared after a failure as well, or every later call would only set the repeat flag and
  // nothing would be read.
  if (self) self->reloading_ = false;
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> SubtitleController::reloadLoop() {
  QPointer<SubtitleController> self(this);
  while (true) {
    // Cleared before reading, so a change that arrives during the read sets it again and causes
    // another round.
    self->reloadAgain_ = false;
    const int generation = self->generation_;
    QCoro::Task<QList<RecognizedSubtitle>> reading = self->savedSubtitles();
    const auto saved = co_await std::move(reading);
    if (!self || !self->current(generation)) co_return;
    self->saved_ = saved;
    self->publish();
    if (!self->reloadAgain_ || self->disposed_) co_return;
  }
}

// ---- restore and the automatic choice

QCoro::Task<bool> SubtitleController::chooseAutomatically(QStringList languages) {
  const QList<SubtitleOption> embedded = state_.embedded();
  if (embedded.isEmpty()) co_return false;
  const QStringList tags = languages;
  // The language order outranks the track order: with "fr", "en" wanted and tracks en, fr, the
  // French track is chosen.
  for (const QString& tag : tags) {
    const auto base = subtitleLanguageBase(tag);
    // A tag without a base language would otherwise compare equal to tracks that have none either.
    if (!base) continue;
    for (const auto& option : embedded) {
      if (subtitleLanguageBase(option.language) == base) {
        QCoro::Task<bool> choosing = choose(option.key);
        co_return co_await std::move(choosing);
      }
    }
  }
  for (const auto& option : embedded) {
    if (option.forced == true) {
      QCoro::Task<bool> choosing = choose(option.key);
      co_return co_await std::move(choosing);
    }
  }
  for (const auto& option : embedded) {
    if (option.isDefault == true) {
      QCoro::Task<bool> choosing = choose(option.key);
      co_return co_await std::move(choosing);
    }
  }
  // A subtitle file the engine found beside the media was put there to be shown: it is chosen
  // rather than switched off with the unflagged tracks.
  for (const auto& option : embedded) {
    if (option.playerId && sidecarTrack(*option.playerId)) {
      QCoro::Task<bool> choosing = choose(option.key);
      co_return co_await std::move(choosing);
    }
  }
  for (const auto& option : embedded) {
    // No flag is true by this point, so this asks whether one was reported at all, even as false.
    if (option.forced || option.isDefault) {
      QCoro::Task<bool> off = turnOff();
      co_return co_await std::move(off);
    }
  }
  co_return false;
}

QCoro::Task<bool> SubtitleController::restore() {
  // Runs only while nothing has been chosen, so an earlier choice of the user is not replaced.
  if (!std::holds_alternative<SubtitleDefault>(state_.selection)) co_return false;
  QPointer<SubtitleController> self(this);
  std::optional<SubtitleChoice> choice =
      options_.history ? options_.history->loadSubtitleChoice() : std::nullopt;
  const int generation = generation_;
  restoring_ = true;
  QCoro::Task<bool> steps = restoreSteps(choice, generation);
  bool result = false;
  std::exception_ptr error;
  try {
    result = co_await std::move(steps);
  } catch (...) {
    error = std::current_exception();
  }
  // Must be cleared on failure too, or later choices would no longer reach the history.
  if (self) self->restoring_ = false;
  if (error) std::rethrow_exception(error);
  co_return result;
}

// A saved "off" and a saved local file are handled before the tracks are read. Everything else
// needs the refreshed options: first the saved choice is matched, then the preferred language
// decides.
QCoro::Task<bool> SubtitleController::restoreSteps(std::optional<SubtitleChoice> saved,
                                                   int generation) {
  QPointer<SubtitleController> self(this);
  std::optional<SubtitleChoice> choice = saved;
  const auto* rule = choice ? std::get_if<SubtitleRuleChoice>(&*choice) : nullptr;
  if ((choice && std::holds_alternative<OffChoice>(*choice)) || (rule && rule->disables())) {
    QCoro::Task<bool> off = turnOff();
    co_return co_await std::move(off);
  }
  if (choice && std::holds_alternative<ExternalChoice>(*choice)) {
    const QUrl file = std::get<ExternalChoice>(*choice).file;
    if (!file.isLocalFile()) {
      // Only files of this computer are restored: any other address would be fetched unasked.
      choice.reset();
      // The rule pointer refers into choice, so it must not outlive the reset above.
      rule = nullptr;
    } else if (QFileInfo::exists(file.toLocalFile())) {
      QCoro::Task<bool> adding = addFile(file);
      const bool added = co_await std::move(adding);
      // If the file is gone or could not be added, the steps carry on as though the saved choice
      // had no match.
      if (added) co_return true;
      if (!self) co_return false;
    }
  }
  QCoro::Task<void> refreshing = self->refresh();
  bool refreshed = true;
  try {
    co_await std::move(refreshing);
  } catch (const std::exception&) {
    refreshed = false;
  }
  // The user may have picked something while the lists were read; that pick wins over the restore.
  if (!refreshed || !self || !self->current(generation) ||
      !std::holds_alternative<SubtitleDefault>(self->state_.selection)) {
    co_return false;
  }
  rule = choice ? std::get_if<SubtitleRuleChoice>(&*choice) : nullptr;
  std::optional<SubtitleOption> found;
  if (rule) {
    found = rule->match(self->state_.embedded());
  } else if (choice && std::holds_alternative<EmbeddedChoice>(*choice)) {
    found = std::get<EmbeddedChoice>(*choice).match(self->state_.embedded());
  } else if (choice && std::holds_alternative<RecognizedChoice>(*choice)) {
    const QString key =
        SubtitleOption::recognizedKey(std::get<RecognizedChoice>(*choice).bindingId);
    if (const SubtitleOption* option = self->state_.option(key)) found = *option;
  }
  if (found) {
    QCoro::Task<bool> choosing = self->choose(found->key);
    co_return co_await std::move(choosing);
  }
  // A saved rule whose language has no match here does not fall back to the preferred language.
  // The empty list leaves only flags and files beside the media to decide.
  if (rule && rule->namesLanguage()) {
    const QStringList none;
    QCoro::Task<bool> automatic = self->chooseAutomatically(none);
    co_return co_await std::move(automatic);
  }
  const QString preferred = self->preferredLanguage;
  if (preferred == QStringLiteral("off")) {
    QCoro::Task<bool> off = self->turnOff();
    co_return co_await std::move(off);
  }
  const QStringList languages = preferred == QStringLiteral("system")
                                    ? self->options_.systemLanguages()
                                    : QStringList{preferred};
  QCoro::Task<bool> automatic = self->chooseAutomatically(languages);
  co_return co_await std::move(automatic);
}

// Clears everything tied to the open media. Raising the generation makes running work stale, and
// raising the ticket disqualifies waiting requests. The tail future stays, so a new request still
// waits for an old backend call to end, and the library subscription stays, so it is not made
// twice.
void SubtitleController::reset() {
  ++generation_;
  ++latestRequest_;
  tracks_.clear();
  saved_.clear();
  // Ids of the next media may repeat old ones, and a repeated id left in here would not be paired
  // with an attachment.
  seen_.clear();
  attachments_.clear();
  if (disposed_) return;
  state_ = SubtitleState{};
  emit changed();
}

// The flag alone is enough: current() turns false for work of any generation, and publish and
// reset stop emitting.
void SubtitleController::dispose() { disposed_ = true; }

}  // namespace cdl::player
