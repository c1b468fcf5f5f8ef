/*
 * Records playback in the library and in the space model, and brings an item back to where it was
 * left. track() registers the item, finds its resource, reads the stored position and begins a
 * session; player snapshots then go through onPlayback(), which first issues a pending resume seek
 * and afterwards writes checkpoints. No checkpoint is written while a resume is pending or under
 * way, so the start of the item cannot overwrite the stored point. finish() writes the last
 * checkpoint, ends the session and raises generation_, by which asynchronous steps begun for an
 * earlier item know that they are out of date. Failures are logged and leave playback running.
 */
#include "features/player/controller/playback_history.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_ingest.h"

namespace cdl::player {

using playback::Micros;
using playback::PlaybackStatus;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// How long a resume seek may take to show in the snapshots before checkpoints go on anyway.
constexpr qint64 kResumeLandingMs = 3000;

qint64 toMs(Micros value) { return duration_cast<milliseconds>(value).count(); }

// In any other status checkpoint() writes nothing, so the stored position stays as it was.
bool checkpointed(PlaybackStatus status) {
  return status == PlaybackStatus::playing || status == PlaybackStatus::paused ||
         status == PlaybackStatus::ended;
}

// Counts from its first call, so values are good for differences alone. Unlike the time of day it
// does not follow changes of the system clock.
qint64 historyClockMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer timer;
    timer.start();
    return timer;
  }();
  return clock.elapsed();
}

QCoro::Task<std::unique_ptr<LibraryService>> openDefaultLibrary() {
  QCoro::Task<std::unique_ptr<LibraryService>> opening = LibraryService::open();
  co_return co_await std::move(opening);
}

// The shared pointer is taken by value, so the model lives until the save ends even if the history
// has gone.
QCoro::Task<void> runRuleSave(std::shared_ptr<SpaceModel> space, QString resourceId,
                              OrderedJson rule, bool onlyResource) {
  QCoro::Task<void> saving = space->saveSubtitleRule(resourceId, rule, onlyResource);
  co_await std::move(saving);
}

// Starts the task at once and gives a future that ends with it. A failure is stored before
// finish(), so whoever waits on the future receives it, and the detached body itself does not
// throw.
QFuture<void> asFuture(QCoro::Task<void> task) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  // The lambda captures nothing: captures would die with the lambda object while the coroutine is
  // still suspended, whereas parameters live in its frame.
  auto body = [](QCoro::Task<void> inner,
                 std::shared_ptr<QPromise<void>> done) -> QCoro::Task<void> {
    try {
      co_await std::move(inner);
    } catch (...) {
      done->setException(std::current_exception());
    }
    done->finish();
  };
  detach(body(std::move(task), promise), QStringLiteral("Subtitle rule save"));
  return future;
}

}  // namespace

// A library from the options is borrowed; without one it is opened at the first track(). The
// defaults set here let the other methods call the clock, the adjuster and the space model without
// checking them.
PlaybackHistory::PlaybackHistory(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  library_ = options_.library;
  if (!options_.openLibrary) options_.openLibrary = openDefaultLibrary;
  if (!options_.nowMs) options_.nowMs = historyClockMs;
  if (!options_.adjust) options_.adjust = quietAdjust();
  space_ = options_.space ? options_.space : SpaceModel::off();
}

PlaybackHistory::~PlaybackHistory() {
  if (owned_) owned_->close();
}

void PlaybackHistory::failed() {
  if (!disposed_ && options_.onHistoryFailed) options_.onHistoryFailed();
}

QCoro::Task<void> PlaybackHistory::openOwnedLibrary() {
  QPointer<PlaybackHistory> self(this);
  auto open = options_.openLibrary;
  QCoro::Task<std::unique_ptr<LibraryService>> opening = open();
  std::unique_ptr<LibraryService> service = co_await std::move(opening);
  // The player closed during the opening, so nobody else would own the new service: it is closed
  // here, and the exception tells the waiting caller.
  if (!self || self->disposed_) {
    if (service) service->close();
    throw std::runtime_error("Player is closed");
  }
  self->owned_ = std::move(service);
  self->library_ = self->owned_.get();
}

QCoro::Task<LibraryService*> PlaybackHistory::ensureLibrary() {
  if (library_) co_return library_;
  if (disposed_) throw std::runtime_error("Player is closed");
  QPointer<PlaybackHistory> self(this);
  // This lambda returns the task without awaiting it, so it is no coroutine and its capture is not
  // needed after the call.
  auto start = [self]() -> QCoro::Task<void> {
    if (!self) throw std::runtime_error("Player is closed");
    return self->openOwnedLibrary();
  };
  QCoro::Task<void> flight = opening_.run(0, start);
  co_await std::move(flight);
  // Checked again because dispose() may have run during the wait, and it clears library_ when the
  // library was opened here.
  if (!self || self->disposed_ || !self->library_) throw std::runtime_error("Player is closed");
  co_return self->library_;
}

QCoro::Task<void> PlaybackHistory::track(ResourceRef ref, QString name,
                                         std::optional<QString> localPath,
                                         std::optional<SourceEntry> entry,
                                         std::optional<int> generation) {
  QPointer<PlaybackHistory> self(this);
  const int guard = generation.value_or(generation_);
  // Set before any wait, without resource or session id: checkpoint() writes nothing until
  // trackSteps() has filled in both.
  session_ = PlaybackSession{ref, std::nullopt, std::nullopt};
  QCoro::Task<void> steps = trackSteps(ref, name, localPath, entry, guard);
  try {
    co_await std::move(steps);
  } catch (const std::exception&) {
    CDL_WARN("playback") << "History tracking failed:" << currentExceptionText();
    if (self) self->failed();
  }
}

QCoro::Task<void> PlaybackHistory::trackSteps(ResourceRef ref, QString name,
                                              std::optional<QString> localPath,
                                              std::optional<SourceEntry> entry, int guard) {
  QPointer<PlaybackHistory> self(this);
  const ResourceRef target = ref;
  QCoro::Task<LibraryService*> ensuring = ensureLibrary();
  LibraryService* library = co_await std::move(ensuring);
  // Repeated after each wait. If finish() ran meanwhile, generation_ no longer equals the guard,
  // and going on would write this item's ids into the next item's session.
  if (!self || self->stale(guard)) co_return;
  // Without a model of its own the player follows its library's sync engine.
  if (!self->options_.space && library->sync()) self->space_ = SpaceModel::over(*library->sync());
  SourceEntry registered;
  if (entry) {
    registered = *entry;
  } else {
    registered.ref = target;
    registered.name = name;
  }
  const std::optional<QString> path = localPath;
  QCoro::Task<QString> registering = library->registerAsync(registered, path);
  const QString mediaId = co_await std::move(registering);
  if (!self || self->stale(guard)) co_return;
  // Only the row of this very reference: another version's row would take its progress.
  const auto row = LibraryIngest(library->repository()).resourceFor(target.instance, target.id);
  // The exception ends in track(), which logs it and reports the failure; the session then stays
  // without ids and nothing is recorded.
  if (!row || !row->contains("id") || !(*row)["id"].is_string()) {
    throw std::runtime_error("No library resource for the played item");
  }
  const QString resourceId = fromStd((*row)["id"].get<std::string>());
  const auto progress = library->checkpoint(resourceId);
  // Subtitle choices need just this id and work from here on; checkpoints still wait for the
  // session id.
  session_.resourceId = resourceId;
  if (const auto title = library->mediaTitle(mediaId)) {
    const QString trimmed = title->trimmed();
    if (!trimmed.isEmpty() && options_.onTitle) options_.onTitle(trimmed);
  }
  if (progress) {
    const WatchProgress watched = WatchProgress::fromRow(*progress);
    // An item watched to its end, or left at 0, sets no resume point here.
    if (!watched.completed && watched.position.count() > 0) resume_ = watched.position;
  }
  QCoro::Task<QString> beginning = library->beginSessionAsync(resourceId);
  const QString sessionId = co_await std::move(beginning);
  if (!self || self->stale(guard)) co_return;
  session_.sessionId = sessionId;
  // Follows the session id without a wait between, so no checkpoint can slip in before the space
  // record has had its say on the resume point.
  applySpaceResume(resourceId, sessionId);
  if (options_.onReady) options_.onReady();
}

// The space record outranks the library's progress: with 120 s from the library and a position_ms
// of 90000 in the record, playback resumes at 90 s. A completed record clears the resume point.
// Without a usable record, the library's point stands.
void PlaybackHistory::applySpaceResume(const QString& resourceId, const QString& sessionId) {
  try {
    const auto record = space_->begin(resourceId, sessionId);
    if (!record || !record->is_object()) return;
    const auto completed = record->find("completed");
    if (completed != record->end() && completed->is_boolean() && completed->get<bool>()) {
      resume_.reset();
    } else if (const auto position = jsonInt(*record, "position_ms")) {
      resume_ = milliseconds(*position);
    }
  } catch (const std::exception& e) {
    CDL_WARN("playback") << "Space resume skipped:" << e.what();
  }
}

QCoro::Task<void> PlaybackHistory::trackLocal(LocalMedia media) {
  QPointer<PlaybackHistory> self(this);
  const int guard = generation_;
  const QString path = media.uri.toLocalFile();
  // Links are resolved, so one file reached by two paths has one history. The result is empty for
  // a file that does not exist, and the path is then used as given.
  QString resolved = QFileInfo(path).canonicalFilePath();
  if (resolved.isEmpty()) resolved = path;
  if (disposed_ || generation_ != guard) co_return;
  const ResourceRef ref{QStringLiteral("@local"), resolved};
  const QString name = media.name;
  const std::optional<QString> local = resolved;
  QCoro::Task<void> tracking = track(ref, name, local, std::nullopt, guard);
  co_await std::move(tracking);
}

// Answers true just when this call has issued the resume seek. Until that seek has landed,
// snapshots are used only to watch for it.
bool PlaybackHistory::onPlayback(const playback::PlayerSnapshot& snapshot) {
  if (resumeTarget_) {
    // Engines report a seek after its command returned: until then the snapshot still shows the
    // start, which must not overwrite the resume point.
    const Micros off = snapshot.position - *resumeTarget_;
    // Landed means less than 1.5 s from the target: for 600 s, a snapshot at 599 s counts and one
    // at 0 does not. The end of the media or the time limit also ends the wait, so checkpoints
    // cannot be held back for good.
    if (std::abs(off.count()) < 1500000 || snapshot.status == PlaybackStatus::ended ||
        now() - resumeIssuedAt_ > kResumeLandingMs) {
      resumeTarget_.reset();
      // Cleared before the checkpoint, which would otherwise return without writing.
      resuming_ = false;
      checkpoint(true);
    }
    return false;
  }
  // Until the media can seek and its duration is known, resume_ stays set and the call falls
  // through to checkpoint(), which then writes nothing.
  if (resume_ && snapshot.canSeek && snapshot.duration.count() > 0 &&
      (snapshot.status == PlaybackStatus::playing || snapshot.status == PlaybackStatus::paused)) {
    const Micros taken = *resume_;
    resume_.reset();
    // Set before the seek starts, because resume_ is already empty and no longer holds checkpoints
    // back.
    resuming_ = true;
    // A point at or past the end starts over: 310 s stored for a 300 s file gives 0.
    const Micros target = taken < snapshot.duration ? taken : Micros(0);
    detach(runResume(target, generation_), QStringLiteral("Resume seek"));
    return true;
  }
  checkpoint(snapshot.status == PlaybackStatus::paused || snapshot.status == PlaybackStatus::ended);
  return false;
}

QCoro::Task<void> PlaybackHistory::runResume(Micros target, int generation) {
  QPointer<PlaybackHistory> self(this);
  auto adjust = options_.adjust;
  QCoro::Task<void> seeking = options_.backend->seek(target);
  QCoro::Task<bool> adjusting = adjust(std::move(seeking));
  const bool sought = co_await std::move(adjusting);
  if (!self || self->generation_ != generation) co_return;
  if (sought) {
    self->resumeTarget_ = target;
    self->resumeIssuedAt_ = self->now();
    // Looks at the current snapshot at once, as the engine may have shown the new position before
    // the command returned.
    self->onPlayback(*self->options_.backend->snapshot());
    co_return;
  }
  // The seek failed: recording goes on from wherever playback is, and the resume is not tried
  // again.
  self->resuming_ = false;
  self->checkpoint(true);
}

// Replaces any stored point; the next snapshot that allows seeking goes there, and checkpoints
// wait until then.
Micros PlaybackHistory::resumeAt(Micros position) {
  resume_ = position;
  return position;
}

// Has two separate limits: unforced calls are at least 5 s apart, and routine space samples at
// least 15 s. In steady playback, progress is saved at about 0, 5, 10 and 15 s, and samples go out
// at 0 and 15 s.
void PlaybackHistory::checkpoint(bool force, std::optional<QString> event) {
  if (!session_.resourceId || !session_.sessionId || resume_ || resuming_) return;
  const auto snapshot = options_.backend->snapshot();
  if (!snapshot || !checkpointed(snapshot->status)) return;
  const qint64 at = now();
  if (!force && lastCheckpointAt_ && at - *lastCheckpointAt_ < 5000) return;
  lastCheckpointAt_ = at;
  const QString resourceId = *session_.resourceId;
  const QString sessionId = *session_.sessionId;
  const bool completed = snapshot->status == PlaybackStatus::ended;
  std::optional<QString> kind = event;
  if (!kind && completed) kind = QStringLiteral("complete");
  if (!kind && snapshot->status == PlaybackStatus::paused) kind = QStringLiteral("pause");
  const qint64 positionMs = toMs(snapshot->position);
  const qint64 durationMs = toMs(snapshot->duration);
  try {
    // The division drops the fraction, so a jump counts from 21 s: 20.9 s gives 20 and is passed
    // over. The place that was left is then sampled first, before the new position replaces it.
    if (lastPosition_ && std::abs(toMs(snapshot->position - *lastPosition_)) / 1000 > 20) {
      if (library_) {
        space_->sample(resourceId, sessionId, toMs(*lastPosition_), durationMs,
                       QStringLiteral("seek_before"), false);
      }
    }
    lastPosition_ = snapshot->position;
    const bool statusChanged = lastSampleStatus_ != snapshot->status;
    // An event is never skipped, nor is a pause or end that differs from the last sampled status.
    // Plain playing has no kind, so it keeps to the 15 s even right after a pause.
    const bool skip =
        (!event && (!kind || !statusChanged)) && lastSampleAt_ && (at - *lastSampleAt_) / 1000 < 15;
    if (!skip) {
      if (library_) {
        space_->sample(resourceId, sessionId, positionMs, durationMs,
                       (statusChanged || event) ? kind : std::nullopt, completed);
      }
      lastSampleAt_ = at;
      lastSampleStatus_ = snapshot->status;
    }
  } catch (const std::exception& e) {
    CDL_WARN("playback") << "Space sample failed:" << e.what();
    failed();
  }
  if (library_) {
    detach(saveProgress(resourceId, sessionId, snapshot->position, snapshot->duration, completed),
           QStringLiteral("Progress save"));
  }
}

QCoro::Task<void> PlaybackHistory::saveProgress(QString resourceId, QString sessionId,
                                                Micros position, Micros duration, bool completed) {
  QPointer<PlaybackHistory> self(this);
  QPointer<LibraryService> library(library_);
  const QString saved = sessionId;
  QCoro::Task<void> saving =
      library->saveProgressAsync(resourceId, sessionId, position, duration, completed);
  try {
    co_await std::move(saving);
  } catch (const std::exception&) {
    CDL_WARN("playback") << "Progress save failed:" << currentExceptionText();
    if (!self) co_return;
    // The save may fail after another item has begun; the newer session must not be detached for
    // it.
    if (self->session_.sessionId == saved) self->session_ = self->session_.detached();
    self->failed();
  }
}

void PlaybackHistory::finish() {
  // Needs the session, so it comes before the reset. The event passes both time limits, but an
  // unfinished resume still blocks it, so leaving early keeps the stored point.
  checkpoint(true, QStringLiteral("exit"));
  if (session_.resourceId && session_.sessionId && library_) {
    try {
      space_->end(*session_.resourceId, *session_.sessionId);
    } catch (const std::exception& e) {
      CDL_WARN("playback") << "Space session end failed:" << e.what();
    }
  }
  // Raised before the fields are cleared, so that a resume or tracking step still waiting finds
  // itself out of date and leaves the new state alone.
  ++generation_;
  session_ = PlaybackSession{};
  resuming_ = false;
  resumeTarget_.reset();
  resume_.reset();
  lastCheckpointAt_.reset();
  lastSampleAt_.reset();
  lastSampleStatus_.reset();
  lastPosition_.reset();
  pendingRuleSave.reset();
  onlyResource = false;
}

void PlaybackHistory::dispose() {
  if (disposed_) return;
  // Runs while disposed_ is still false, since failed() would otherwise stay silent about a last
  // checkpoint that goes wrong.
  finish();
  disposed_ = true;
  if (owned_) {
    owned_->close();
    library_ = nullptr;
  }
}

void PlaybackHistory::saveSubtitleChoice(const SubtitleChoice& choice) {
  if (!session_.resourceId) return;
  const QString resourceId = *session_.resourceId;
  try {
    if (!library_) return;
    detach(library_->saveSubtitleChoiceAsync(resourceId, encodeSubtitleChoice(choice)),
           QStringLiteral("Subtitle choice save"));
    if (!space_->enabled()) return;
    // A rule is made for two kinds of choice: subtitles off, and an embedded track with a known
    // language. Others are kept in the library alone.
    std::optional<OrderedJson> rule;
    if (std::holds_alternative<OffChoice>(choice)) {
      rule = OrderedJson{{"enabled", false}};
    } else if (const auto* embedded = std::get_if<EmbeddedChoice>(&choice)) {
      if (embedded->language && !embedded->language->isEmpty()) {
        OrderedJson value = OrderedJson::object();
        value["enabled"] = true;
        value["language"] = toStd(*embedded->language);
        rule = value;
      }
    }
    if (!rule) return;
    pendingRuleSave = asFuture(runRuleSave(space_, resourceId, *rule, onlyResource));
  } catch (const std::exception& e) {
    CDL_WARN("playback") << "Subtitle choice not saved:" << e.what();
  }
}

// A usable space rule wins over the choice saved in the library. A rule with the number 5 as its
// language, for instance, is passed over and the library's choice is read. An error counts as no
// choice.
std::optional<SubtitleChoice> PlaybackHistory::loadSubtitleChoice() {
  if (!session_.resourceId) return std::nullopt;
  try {
    if (auto rule = space_->subtitleRule(*session_.resourceId); rule && rule->is_object()) {
      // A rule whose language is neither text nor null is unusable: as if there were none.
      const auto language = rule->find("language");
      if (language == rule->end() || language->is_string() || language->is_null()) {
        return SubtitleRuleChoice{*rule};
      }
    }
    if (!library_) return std::nullopt;
    if (auto text = library_->subtitleChoice(*session_.resourceId)) {
      return decodeSubtitleChoice(*text);
    }
  } catch (const std::exception& e) {
    CDL_WARN("playback") << "Subtitle choice not loaded:" << e.what();
  }
  return std::nullopt;
}

}  // namespace cdl::player
