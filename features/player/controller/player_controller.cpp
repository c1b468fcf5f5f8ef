/*
 * Ties one engine backend to the history, tools, audio, subtitle, alignment and media info parts,
 * and drives opening, recovering and stopping media. Engine changes arrive in onPlayback(), which
 * passes the snapshot to analytics, then to the history, and to the tools unless a resume seek
 * began. Opening work runs through command(), which turns a failure into an error in the state.
 * mediaEpoch_ rises when media is selected, stopped or released, so suspended work can tell that
 * its media is gone. beginMedia() has to come before openSelection() or openLocal(), because it
 * resets what they rely on.
 */
#include "features/player/controller/player_controller.h"

#include <QTimer>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "core/util/stack_trace.h"
#include "data/analytics/analytics_service.h"
#include "data/diagnostics/diagnostics.h"

namespace cdl::player {

using playback::PlaybackStatus;

namespace {

PlaybackAnalyticsSnapshot analyticsSnapshot(const playback::PlayerSnapshot& snapshot) {
  using S = PlaybackAnalyticsSnapshot::Status;
  PlaybackAnalyticsSnapshot out;
  switch (snapshot.status) {
    case PlaybackStatus::idle:
      out.status = S::Idle;
      break;
    case PlaybackStatus::opening:
      out.status = S::Opening;
      break;
    case PlaybackStatus::playing:
      out.status = S::Playing;
      break;
    case PlaybackStatus::paused:
      out.status = S::Paused;
      break;
    case PlaybackStatus::ended:
      out.status = S::Ended;
      break;
    case PlaybackStatus::error:
      out.status = S::Error;
      break;
  }
  // The cast cuts toward zero, so a fraction of a millisecond is dropped.
  out.positionMs = std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.position).count();
  out.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.duration).count();
  out.buffering = snapshot.buffering;
  return out;
}

// Turns a task with an answer into a plain one for detaching; an exception still passes through.
QCoro::Task<void> dropResult(QCoro::Task<bool> task) { co_await std::move(task); }

// The library connection of the history's service, opened on demand.
QCoro::Task<sql::Database*> libraryDatabase(QPointer<PlayerController> owner) {
  if (!owner) co_return nullptr;
  QCoro::Task<LibraryService*> ensuring = owner->history().ensureLibrary();
  LibraryService* library = co_await std::move(ensuring);
  co_return &library->repository().library();
}

// Detached, so the failed command does not wait for the report to be delivered.
void defaultReport(std::exception_ptr error, QString stack) {
  detach(reportDiagnostic(error, DiagnosticRole::player, stack), QStringLiteral("Crash report"));
}

}  // namespace

// Builds the parts in order of need: history and recognized subtitles before the subtitles, and
// these before the alignment, since the options take finished pointers. The backend is connected
// last because onPlayback() uses the parts.
PlayerController::PlayerController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), backend_(options_.backend) {
  if (!options_.adjust) options_.adjust = quietAdjust();
  if (!options_.reportError) options_.reportError = defaultReport;
  if (!options_.analytics) {
    options_.analytics = [](const QString& event, const OrderedJson& properties) {
      detach(AnalyticsService::instance().capture(event, properties),
             QStringLiteral("Playback analytics"));
    };
  }
  // A transport given by the host wins over the one of the sources.
  if (!options_.transport && options_.sources) options_.transport = options_.sources->transport();
  ScreenAwakeCoordinator& coordinator =
      options_.screenAwake ? *options_.screenAwake : ScreenAwakeCoordinator::shared();
  awake_ = coordinator.session();

  // The callbacks below hold this pointer instead of a bare this, since a coroutine of a part may
  // call them after the controller is destroyed.
  QPointer<PlayerController> self(this);
  PlaybackHistory::Options history;
  history.backend = backend_;
  history.adjust = options_.adjust;
  history.onHistoryFailed = options_.onHistoryFailed;
  history.onTitle = options_.onTitle;
  history.library = options_.library;
  history.openLibrary = options_.openLibrary;
  history.space = options_.space;
  history.nowMs = options_.nowMs;
  history.onReady = [self] {
    if (!self) return;
    // Runs the current snapshot through again, so a resume can start now and need not wait for the
    // next engine change.
    self->onPlayback();
    detach(self->subtitles_->reloadSaved(), QStringLiteral("Saved subtitles"));
    self->historyReady_ = true;
    self->restoreSubtitle();
  };
  history_ = new PlaybackHistory(std::move(history), this);

  PlaybackToolsController::Options tools;
  tools.adjust = options_.adjust;
  tools.backend = backend_;
  tools.controlsEnabled = options_.controlsEnabled;
  tools.command = [self](QCoro::Task<void> action) -> QCoro::Task<void> {
    // With the controller gone the task is handed back unwrapped, so its failure reaches whoever
    // awaits it.
    if (!self) return action;
    return self->command(std::move(action));
  };
  tools.onSleepPaused = options_.onSleepPaused;
  tools.resumeAt = [self](playback::Micros position) {
    return self ? self->history_->resumeAt(position) : position;
  };
  tools.now = options_.clock;
  tools.nowMs = options_.nowMs;
  tools.downloadsDir = options_.downloadsDir;
  tools.documentsDir = options_.documentsDir;
  tools_ = new PlaybackToolsController(std::move(tools), this);

  audio_ = new AudioTrackController(options_.adjust, backend_, this);

  recognized_ = new LibraryRecognizedSubtitles([self]() { return libraryDatabase(self); },
                                               processSubtitleChanges, this);

  SubtitleController::Options subtitles;
  subtitles.adjust = options_.adjust;
  subtitles.backend = backend_;
  media::RoutedPlayerBackend* router = backend_;
  subtitles.activeEngine = [router] { return router->activeEngine(); };
  subtitles.history = history_;
  subtitles.currentResource = [self]() -> std::optional<ResourceRef> {
    if (!self) return std::nullopt;
    return self->history_->session().ref;
  };
  subtitles.recognized = recognized_;
  subtitles.systemLanguages = options_.systemLanguages;
  subtitles_ = new SubtitleController(std::move(subtitles), this);

  SubtitleAlignmentController::Options alignment;
  alignment.subtitles = subtitles_;
  alignment.mediaDuration = [router] {
    const auto current = router->snapshot();
    return current ? current->duration : playback::Micros(0);
  };
  alignment.supportDirectory = options_.supportDirectory;
  alignment_ = new SubtitleAlignmentController(std::move(alignment), this);

  info_ = new MediaInfoController(backend_, this);

  connect(backend_, &playback::PlayerBackend::changed, this, &PlayerController::onPlayback);
}

// Covers an owner that did not call dispose(); a second call returns at once.
PlayerController::~PlayerController() { dispose(); }

playback::SnapshotPtr PlayerController::snapshot() const {
  auto current = backend_->snapshot();
  return current ? current : playback::initialSnapshot();
}

void PlayerController::set(PlayerState state) {
  if (disposed_) return;
  state_ = std::move(state);
  // Name, closing and background all decide whether the system stays awake, so it is worked out
  // again with each stored state.
  syncScreenAwake();
  emit changed();
}

void PlayerController::syncScreenAwake() {
  if (!awake_) return;
  // Audio counts too: music stops when the system sleeps.
  const auto current = snapshot();
  awake_->setPlaying(!disposed_ && !state_.closing && !state_.background && state_.name &&
                     current->status == PlaybackStatus::playing);
}

void PlayerController::record(const QString& event, QVariantMap data) {
  // insert() replaces an existing key, so these shared fields win over the event's own data. An
  // event that needs another status must use its own key, as "previous_status" does.
  data.insert(QStringLiteral("media_epoch"), mediaEpoch_);
  data.insert(QStringLiteral("status"), playback::playbackStatusName(snapshot()->status));
  data.insert(QStringLiteral("has_media"), state_.name.has_value());
  data.insert(QStringLiteral("background"), state_.background);
  recordDiagnosticBreadcrumb(QStringLiteral("playback"), event, data);
}

PlaybackAnalytics& PlayerController::analytics() {
  // Created on first use; dispose() tests the pointer instead of calling this, so closing an
  // unused player creates nothing.
  if (!analytics_) analytics_ = std::make_unique<PlaybackAnalytics>(options_.analytics);
  return *analytics_;
}

void PlayerController::resetFeatures() {
  tools_->reset();
  audio_->reset();
  alignment_->reset();  // before the subtitles it re-timed
  subtitles_->reset();
  info_->reset();
}

void PlayerController::startCommand(QCoro::Task<void> action) {
  detach(command(std::move(action)), QStringLiteral("Player command"));
}

// Awaits the action and turns its failure into an error state, a report and a call of
// onCommandFailed. The task itself then completes normally, so callers learn of a failure from
// state_.error, as openSelection() does.
QCoro::Task<void> PlayerController::command(QCoro::Task<void> action) {
  QPointer<PlayerController> self(this);
  std::exception_ptr error;
  try {
    co_await std::move(action);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // Rethrown to sort by type: unsupported input is an expected outcome with its own error value,
  // so it is neither reported nor logged.
  try {
    std::rethrow_exception(error);
  } catch (const playback::MediaInputUnsupported& unsupported) {
    if (self && !self->disposed_) {
      PlayerState next = self->state_;
      next.error = unsupported.problem() == playback::MediaInputProblem::protectedAudio
                       ? PlayerError::protectedAudio
                       : PlayerError::audioDiscRequired;
      self->set(next);
      if (self->options_.onCommandFailed) self->options_.onCommandFailed();
    }
    co_return;
  } catch (const std::exception&) {
    // Any other failure is reported below.
  }
  const QString stack = currentStackTrace();
  const QString text = exceptionText(error);
  // The report also goes out after dispose(); the state change and the callback below need a
  // controller still in use.
  if (self) self->options_.reportError(error, stack);
  // Engine texts may quote a stream address with its token: only the redacted form is printed.
  CDL_WARN("playback").noquote() << "Playback command failed: " + redactAddresses(text) + "\n" +
                                        stack;
  if (self && !self->disposed_) {
    PlayerState next = self->state_;
    next.error = PlayerError::playbackCommand;
    self->set(next);
    if (self->options_.onCommandFailed) self->options_.onCommandFailed();
  }
}

// Prepares the controller for new media. It has to run before the open calls: they read
// state_.error as their own result, so an old error must be gone, and openLocal() hands the new
// epoch to a smart playlist.
void PlayerController::beginMedia(QString name) {
  // Recorded before the epoch rises, so the event still carries the epoch of the media being
  // replaced.
  record(QStringLiteral("media_selected"),
         {{QStringLiteral("replacing_media"), state_.name.has_value()}});
  ++mediaEpoch_;
  // Subtitles are restored once per media, after the history is ready and playback has been seen,
  // so all three marks start over.
  historyReady_ = playingSeen_ = subtitleRestored_ = false;
  sourceId_.reset();
  analytics().begin();
  history_->finish();
  resetFeatures();
  PlayerState next = state_;
  next.name = name;
  next.error.reset();
  next.remote = false;
  set(next);
}

void PlayerController::failOpen() {
  // Set directly and not through command(), so nothing is reported and onCommandFailed is not
  // called.
  PlayerState next = state_;
  next.error = PlayerError::openFile;
  set(next);
}

QCoro::Task<void> PlayerController::openStep(std::shared_ptr<PlayableStream> stream) {
  QPointer<PlayerController> self(this);
  const auto opened = stream;
  const QUrl address = opened->uri();
  QCoro::Task<void> opening = backend_->open(address);
  // Kept in a variable because a coroutine cannot use co_await inside a catch block, and the
  // recovery below has to be awaited.
  std::exception_ptr failure;
  try {
    co_await std::move(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // An open can fail in two ways: the call throws, or it returns with the engine in the error
  // status. Both lead to a recovery if the stream can be retried; otherwise a thrown error goes on
  // to command().
  if (failure) {
    if (!opened->canRetry()) std::rethrow_exception(failure);
    QCoro::Task<void> recovering = self->recoverStream(opened);
    co_await std::move(recovering);
  } else if (self->snapshot()->status == PlaybackStatus::error && opened->canRetry()) {
    QCoro::Task<void> recovering = self->recoverStream(opened);
    co_await std::move(recovering);
  }
  if (!self) co_return;
  // The speed belongs to the tools and outlives the media, so it is sent again after an open.
  QCoro::Task<void> speeding = self->backend_->setSpeed(self->tools_->state().speed);
  co_await std::move(speeding);
}

QCoro::Task<void> PlayerController::openSelection(SourceSelection selection) {
  QPointer<PlayerController> self(this);
  const SourceSelection chosen = selection;
  record(QStringLiteral("open_started"),
         {{QStringLiteral("source"), QStringLiteral("source_selection")}});
  std::shared_ptr<PlayableStream> previous = stream_;
  // Replaced before the open starts, so an error reported meanwhile is recovered on the new
  // stream; recoveryValid() would turn down one that is not current.
  stream_ = chosen.stream;
  QCoro::Task<void> step = openStep(chosen.stream);
  QCoro::Task<void> commanded = command(std::move(step));
  co_await std::move(commanded);
  if (self) {
    self->record(QStringLiteral("open_finished"),
                 {{QStringLiteral("failed"), self->state_.error.has_value()}});
  }
  // The old stream is let go after the open attempt, as the engine may read from it until then.
  // The local pointer makes this work even if the controller is gone, and a failed release does
  // not spoil the new media.
  if (previous) {
    QCoro::Task<void> releasing = previous->release();
    try {
      co_await std::move(releasing);
    } catch (const std::exception&) {
      CDL_WARN("playback") << "Releasing the previous stream failed:" << currentExceptionText();
    }
  }
  if (!self || self->disposed_) co_return;
  // Without an instance there is no source whose path could be followed, and no history is tracked
  // below.
  self->sourceId_ =
      chosen.ref.instance.isEmpty() ? std::nullopt : std::optional<QString>(chosen.ref.instance);
  self->refreshRemote();
  if (!self->state_.error && !chosen.ref.instance.isEmpty()) {
    // The id doubles as a file path only for "@local" or a configured source of the local kind;
    // other items are tracked without a path.
    std::optional<QString> localPath;
    if (chosen.ref.instance == QStringLiteral("@local")) {
      localPath = chosen.ref.id;
    } else if (self->options_.sources) {
      for (const auto& config : self->options_.sources->configs()) {
        if (config.id == chosen.ref.instance && config.kind == SourceKind::local) {
          localPath = chosen.ref.id;
        }
      }
    }
    detach(self->history_->track(chosen.ref, chosen.name, localPath, chosen.entry),
           QStringLiteral("History tracking"));
  }
  // The player may have gone to the background during the open, after setBackground() had already
  // sent its pause, so the new media is paused here.
  if (self->state_.background && !self->disposed_) {
    QCoro::Task<void> pausing = self->backend_->pause();
    QCoro::Task<void> paused = self->command(std::move(pausing));
    co_await std::move(paused);
  }
}

QCoro::Task<void> PlayerController::openSmartStep(QUrl file, int epoch) {
  QPointer<PlayerController> self(this);
  const QUrl playlist = file;
  // Opening the library and making the stream can both take a while, so the caller passes in the
  // epoch taken at the start.
  QCoro::Task<LibraryService*> ensuring = history_->ensureLibrary();
  LibraryService* library = co_await std::move(ensuring);
  if (!self) co_return;
  if (!self->options_.openSmartPlaylist) {
    throw std::runtime_error("Song smart playlists are not supported here");
  }
  auto open = self->options_.openSmartPlaylist;
  QCoro::Task<std::shared_ptr<PlayableStream>> making =
      open(playlist, library, self->options_.sources);
  std::shared_ptr<PlayableStream> made = co_await std::move(making);
  // Other media may have been chosen during the waits. The stream just made is then released here,
  // because nothing else holds it.
  if (!self || self->disposed_ || self->mediaEpoch_ != epoch) {
    if (made) {
      QCoro::Task<void> releasing = made->release();
      co_await std::move(releasing);
    }
    co_return;
  }
  std::shared_ptr<PlayableStream> previous = self->stream_;
  self->stream_ = made;
  QCoro::Task<void> opening = self->backend_->open(made->uri());
  std::exception_ptr failure;
  try {
    co_await std::move(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure to set the speed counts like a failed open, but is kept back until the old stream
  // has been dealt with.
  if (!failure && self) {
    QCoro::Task<void> speeding = self->backend_->setSpeed(self->tools_->state().speed);
    try {
      co_await std::move(speeding);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (previous) {
    QCoro::Task<void> releasing = previous->release();
    co_await std::move(releasing);
  }
  // Thrown only now, so that a failed open does not skip the release of the previous stream;
  // command() then handles it.
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PlayerController::openLocalStep(QUrl uri) {
  QPointer<PlayerController> self(this);
  const QUrl address = uri;
  QCoro::Task<void> opening = backend_->open(address);
  co_await std::move(opening);
  if (!self) co_return;
  QCoro::Task<void> speeding = self->backend_->setSpeed(self->tools_->state().speed);
  co_await std::move(speeding);
  if (!self) co_return;
  std::shared_ptr<PlayableStream> previous = self->stream_;
  // A plain file has no stream object. The previous one is released after the open and stream_ is
  // cleared, so onPlayback() finds nothing to recover for this file.
  if (previous) {
    QCoro::Task<void> releasing = previous->release();
    co_await std::move(releasing);
  }
  if (self) self->stream_.reset();
}

QCoro::Task<void> PlayerController::openLocal(LocalMedia media) {
  QPointer<PlayerController> self(this);
  const LocalMedia picked = media;
  record(QStringLiteral("open_started"),
         {{QStringLiteral("source"), QStringLiteral("local_picker")}});
  // The suffix is compared in lower case, so "MIX.XSP" counts too; an address that is not a local
  // file goes to the plain open.
  const bool smart =
      picked.uri.isLocalFile() && picked.uri.path().toLower().endsWith(QStringLiteral(".xsp"));
  if (smart) {
    QCoro::Task<void> step = openSmartStep(picked.uri, mediaEpoch_);
    QCoro::Task<void> commanded = command(std::move(step));
    co_await std::move(commanded);
    if (!self) co_return;
    self->record(QStringLiteral("open_finished"),
                 {{QStringLiteral("failed"), self->state_.error.has_value()}});
  } else {
    QCoro::Task<void> step = openLocalStep(picked.uri);
    QCoro::Task<void> commanded = command(std::move(step));
    co_await std::move(commanded);
    if (!self) co_return;
    self->record(QStringLiteral("open_finished"),
                 {{QStringLiteral("failed"), self->state_.error.has_value()}});
    // Only a local file that opened without an error enters the history; the smart playlist branch
    // starts no tracking here.
    if (!self->state_.error && picked.uri.isLocalFile()) {
      detach(self->history_->trackLocal(picked), QStringLiteral("History tracking"));
    }
  }
  if (self->state_.background && !self->disposed_) {
    QCoro::Task<void> pausing = self->backend_->pause();
    QCoro::Task<void> paused = self->command(std::move(pausing));
    co_await std::move(paused);
  }
}

// The epoch alone is not enough: openSelection() replaces stream_ without raising it, so the
// stream object is compared as well.
bool PlayerController::recoveryValid(const std::shared_ptr<PlayableStream>& stream,
                                     int epoch) const {
  return !disposed_ && mediaEpoch_ == epoch && stream_ == stream;
}

// A failed open and the engine's error report can both ask for recovery of one stream. The first
// request creates the shared future and later ones wait on it, so the stream is retried once.
QCoro::Task<void> PlayerController::recoverStream(std::shared_ptr<PlayableStream> stream) {
  if (!recovery_) {
    // Both numbers are fixed now because the body runs later: the epoch tells whether the media is
    // still current, the serial whether recovery_ still belongs to this run.
    const int epoch = mediaEpoch_;
    const int serial = ++recoverySerial_;
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    recovery_ = done->future();
    QPointer<PlayerController> self(this);
    const auto target = stream;
    // The body starts on a later turn, so that every request of this turn shares it.
    QTimer::singleShot(0, this, [self, target, epoch, serial, done] {
      detach(runRecovery(self, target, epoch, serial, done), QStringLiteral("Stream recovery"));
    });
  }
  // Copied, since runRecovery() clears recovery_ before the wait is over.
  QFuture<void> pending = *recovery_;
  QCoro::Task<void> waiting = awaitFuture(pending);
  co_await std::move(waiting);
}

QCoro::Task<void> PlayerController::runRecovery(QPointer<PlayerController> self,
                                                std::shared_ptr<PlayableStream> stream, int epoch,
                                                int serial, std::shared_ptr<QPromise<void>> done) {
  if (self) {
    QCoro::Task<void> body = self->recoveryBody(stream, epoch);
    try {
      co_await std::move(body);
    } catch (...) {
      // Stored in the promise, so the failure reaches the requests that wait on it.
      done->setException(std::current_exception());
    }
  }
  // Cleared before the promise finishes, so a waiter that resumes and meets a new error can start
  // another recovery. The serial keeps an old run from clearing a newer one.
  if (self && self->recoverySerial_ == serial) self->recovery_.reset();
  done->finish();
}

// Stops the engine, asks the broken stream for a replacement, releases the broken one and opens
// the new one in its place.
QCoro::Task<void> PlayerController::recoveryBody(std::shared_ptr<PlayableStream> stream,
                                                 int epoch) {
  QPointer<PlayerController> self(this);
  const auto broken = stream;
  if (!recoveryValid(broken, epoch)) co_return;
  record(QStringLiteral("stream_recovery_started"));
  QCoro::Task<void> stopping = backend_->stop();
  co_await std::move(stopping);
  QCoro::Task<std::shared_ptr<PlayableStream>> retrying = broken->retry();
  std::shared_ptr<PlayableStream> replacement = co_await std::move(retrying);
  if (!replacement) co_return;
  // Media may change during the waits, so validity is tested again after the retry and after the
  // release of the old stream. A replacement that comes too late is released on the spot.
  if (!self || !self->recoveryValid(broken, epoch)) {
    QCoro::Task<void> releasing = replacement->release();
    co_await std::move(releasing);
    co_return;
  }
  QCoro::Task<void> releasingOld = broken->release();
  co_await std::move(releasingOld);
  if (!self || !self->recoveryValid(broken, epoch)) {
    QCoro::Task<void> releasing = replacement->release();
    co_await std::move(releasing);
    co_return;
  }
  self->stream_ = replacement;
  QCoro::Task<void> opening = self->backend_->open(replacement->uri());
  co_await std::move(opening);
  if (!self) co_return;
  QCoro::Task<void> speeding = self->backend_->setSpeed(self->tools_->state().speed);
  co_await std::move(speeding);
  if (!self) co_return;
  self->record(QStringLiteral("stream_recovery_opened"));
  if (self->state_.background && !self->disposed_) {
    // Awaited directly and not through command(): a failure travels through the shared promise to
    // the waiting requests, which handle it.
    QCoro::Task<void> pausing = self->backend_->pause();
    co_await std::move(pausing);
  }
}

void PlayerController::onPlayback() {
  if (disposed_) return;
  syncScreenAwake();
  const auto current = snapshot();
  // While recovery_ is set, further error reports start nothing new, and a closing player is not
  // brought back.
  if (current->status == PlaybackStatus::error && stream_ && stream_->canRetry() && !recovery_ &&
      !state_.closing) {
    startCommand(recoverStream(stream_));
  }
  analytics().update(analyticsSnapshot(*current));
  // When the history has just begun its resume seek, this snapshot still shows the place before
  // it, which could settle a pending seek or trigger the A-B loop wrongly.
  if (!history_->onPlayback(*current)) tools_->onPlayback(*current);
  if (current->status != lastStatus_) {
    const PlaybackStatus previous = lastStatus_;
    // Updated before the callbacks, so a nested onPlayback() does not handle the same change
    // twice.
    lastStatus_ = current->status;
    record(QStringLiteral("status_changed"),
           {{QStringLiteral("previous_status"), playback::playbackStatusName(previous)}});
    if (current->status == PlaybackStatus::ended) tools_->onEnded(state_.name.has_value());
    // onEnded() can call into the host, which may dispose this controller, hence the second test.
    if (!disposed_ && options_.onStatusChanged) options_.onStatusChanged();
  }
  if (!playingSeen_ && current->status == PlaybackStatus::playing) {
    playingSeen_ = true;
    restoreSubtitle();
  }
  // A boost lasts only while the engine plays; a pause, an end or an error puts the normal speed
  // back and tells the host.
  if (tools_->state().boosting && current->status != PlaybackStatus::playing) {
    if (tools_->endBoost() && options_.onBoostEnded) options_.onBoostEnded();
  }
  // Catches playback that begins in the background, for instance when an open completes late.
  if (state_.background && current->status == PlaybackStatus::playing) {
    startCommand(backend_->pause());
  }
}

void PlayerController::restoreSubtitle() {
  // Called when the history becomes ready and when playback is first seen, in whichever order they
  // come. The call that finds both true does the work, and the mark set before the task starts
  // stops later ones.
  if (subtitleRestored_ || !historyReady_ || !playingSeen_ || disposed_) return;
  subtitleRestored_ = true;
  detach(dropResult(subtitles_->restore()), QStringLiteral("Subtitle restore"));
}

QCoro::Task<void> PlayerController::stopMedia(std::function<QCoro::Task<void>()> afterStop) {
  QPointer<PlayerController> self(this);
  auto after = afterStop;
  record(QStringLiteral("stop_started"));
  // Raised before the first wait, so a recovery or a smart playlist still being prepared gives up.
  ++mediaEpoch_;
  // The engine is stopped next, so this checkpoint is the media's last: it carries "exit".
  history_->checkpoint(true, QStringLiteral("exit"));
  analytics().finish();
  QCoro::Task<void> stopping = backend_->stop();
  co_await std::move(stopping);
  // Needs only the local copy of the function, so it runs even if the controller was destroyed
  // during the stop.
  if (after) {
    QCoro::Task<void> afterwards = after();
    co_await std::move(afterwards);
  }
  if (!self) co_return;
  self->history_->finish();
  QCoro::Task<void> releasing = self->releaseStream();
  co_await std::move(releasing);
  if (self) self->record(QStringLiteral("stop_finished"));
}

// Starts from a fresh state, which clears name and error, and carries over the fields set below.
// The sleep timer is cancelled separately because the tools' reset() leaves it running.
void PlayerController::endMedia() {
  analytics().finish();
  tools_->cancelSleep();
  resetFeatures();
  // Built field by field: copying the optionals trips g++ 12's maybe-uninitialized check.
  PlayerState next;
  next.busy = state_.busy;
  next.closing = state_.closing;
  next.background = state_.background;
  next.remote = state_.remote;
  set(next);
}

QCoro::Task<void> PlayerController::releaseStream() {
  // Makes recoveryValid() fail for work still tied to this stream.
  ++mediaEpoch_;
  // Taken out before the wait, so code that runs during the release finds no stream to use or
  // release a second time.
  std::shared_ptr<PlayableStream> taken = std::move(stream_);
  stream_.reset();
  if (!taken) co_return;
  QCoro::Task<void> releasing = taken->release();
  co_await std::move(releasing);
}

void PlayerController::setBusy(bool busy) {
  PlayerState next = state_;
  next.busy = busy;
  set(next);
}

void PlayerController::setClosing(bool closing) {
  PlayerState next = state_;
  next.closing = closing;
  set(next);
}

void PlayerController::setBackground(bool background) {
  // Written without set(), so no changed() is emitted and the wake state is synced by hand. Coming
  // back to the foreground does not resume playback.
  state_.background = background;
  syncScreenAwake();
  if (background && state_.name && !disposed_) startCommand(backend_->pause());
}

// An ended item counts as controllable, as it can be started again; idle, opening and error do
// not.
bool PlayerController::canControlMedia() const {
  const auto status = snapshot()->status;
  return state_.name && !state_.busy && !state_.closing && !state_.background && !state_.error &&
         (status == PlaybackStatus::playing || status == PlaybackStatus::paused ||
          status == PlaybackStatus::ended);
}

void PlayerController::refreshRemote() {
  if (disposed_ || !options_.transport) return;
  // One subscription serves all media: it compares the changed instance with the current
  // sourceId_, so it need not be renewed when the source changes.
  if (!pathSubscribed_) {
    pathSubscribed_ = true;
    QPointer<PlayerController> self(this);
    pathSubscription_ = options_.transport->subscribePathChanges([self](const QString& instance) {
      if (self && self->sourceId_ == instance) self->refreshRemote();
    });
  }
  // No source or no selected path counts as not remote.
  bool remote = false;
  if (sourceId_) {
    const auto path = options_.transport->selectedPath(*sourceId_);
    remote = path && !path->local;
  }
  // Returns early when nothing changed, so a path report does not cause a needless changed().
  if (remote == state_.remote) return;
  PlayerState next = state_;
  next.remote = remote;
  set(next);
}

void PlayerController::dispose() {
  if (disposed_) return;
  record(QStringLiteral("controller_disposing"));
  ++mediaEpoch_;
  // Analytics and history are closed before disposed_ is set, while the controller still counts as
  // in use.
  if (analytics_) analytics_->finish();
  history_->dispose();
  // Set before the other parts are taken down, so set() and onPlayback() ignore whatever that sets
  // off.
  disposed_ = true;
  if (awake_) awake_->dispose();
  if (pathSubscription_) {
    pathSubscription_();
    pathSubscription_ = nullptr;
  }
  disconnect(backend_, nullptr, this, nullptr);
  tools_->dispose();
  audio_->dispose();
  // Goes before the subtitles, which it holds a pointer to, as in resetFeatures().
  alignment_->dispose();
  subtitles_->dispose();
  info_->dispose();
}

}  // namespace cdl::player
