/*
 * Drives one libmpv handle from Qt code and turns its asynchronous calls into awaitable tasks.
 * Each request is stored in pending_ under a fresh reply id, and the task resumes when
 * drainEvents, queued by mpv's wakeup callback, reads the reply with that id. Values cross the
 * border as mpv nodes, converted to and from QVariant. A second mechanism tracks playback
 * restarts, so that callers can wait until seeks or loads have taken effect. A client is
 * constructed, given options, started, then used until terminate or the destructor gives up the
 * handle. One handle can be prepared ahead on a pool thread, for a client with equal options to
 * take.
 */
#include "packages/mpv_engine/mpv_client.h"

#include <mpv/client.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <clocale>
#include <cstring>
#include <mutex>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "packages/media_inputs/off_thread.h"
#include "packages/mpv_engine/mpv_library.h"
#include "packages/playback/player_backend.h"

namespace cdl::media {

MpvError::MpvError(int code, const QString& what)
    : std::runtime_error((what + ": " + QString::fromUtf8(mpv_error_string(code))).toStdString()),
      code_(code) {}

// Copies the whole tree, nested lists and maps included, so the result outlives the event that
// carried the node. A format without a case here, such as MPV_FORMAT_NONE, gives an invalid
// QVariant.
QVariant fromMpvNode(const mpv_node& node) {
  switch (node.format) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
      return QString::fromUtf8(node.u.string);
    case MPV_FORMAT_FLAG:
      return bool(node.u.flag);
    case MPV_FORMAT_INT64:
      return qlonglong(node.u.int64);
    case MPV_FORMAT_DOUBLE:
      return node.u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
      QVariantList list;
      for (int i = 0; i < node.u.list->num; ++i) list << fromMpvNode(node.u.list->values[i]);
      return list;
    }
    case MPV_FORMAT_NODE_MAP: {
      QVariantMap map;
      for (int i = 0; i < node.u.list->num; ++i)
        map.insert(QString::fromUtf8(node.u.list->keys[i]), fromMpvNode(node.u.list->values[i]));
      return map;
    }
    case MPV_FORMAT_BYTE_ARRAY:
      return QByteArray(static_cast<const char*>(node.u.ba->data), qsizetype(node.u.ba->size));
    default:
      return {};
  }
}

MpvNodeBuilder::MpvNodeBuilder() = default;
MpvNodeBuilder::~MpvNodeBuilder() = default;

// The returned node points into strings_, lists_ and nodes_, so the builder must live until the
// mpv call has returned. For example, the list ("seek", 10) becomes a node array with num 2,
// holding one string node and one int64 node.
mpv_node MpvNodeBuilder::build(const QVariant& v) {
  mpv_node n{};
  switch (v.typeId()) {
    case QMetaType::Bool:
      n.format = MPV_FORMAT_FLAG;
      n.u.flag = v.toBool();
      break;
    case QMetaType::Int:
    case QMetaType::LongLong:
      n.format = MPV_FORMAT_INT64;
      n.u.int64 = v.toLongLong();
      break;
    case QMetaType::Double:
      n.format = MPV_FORMAT_DOUBLE;
      n.u.double_ = v.toDouble();
      break;
    case QMetaType::QVariantList: {
      const QVariantList list = v.toList();
      auto l = std::make_unique<mpv_node_list>();
      auto values = std::make_unique<mpv_node[]>(size_t(list.size()));
      for (qsizetype i = 0; i < list.size(); ++i) values[size_t(i)] = build(list[i]);
      l->num = int(list.size());
      l->values = values.get();
      l->keys = nullptr;
      n.format = MPV_FORMAT_NODE_ARRAY;
      n.u.list = l.get();
      lists_.push_back(std::move(l));
      nodes_.push_back(std::move(values));
      break;
    }
    // Types without a case, such as float or unsigned int, go out as text. Growing strings_ leaves
    // earlier pointers valid, because moving or sharing a QByteArray keeps its heap buffer.
    default:
      strings_.push_back(v.toString().toUtf8());
      n.format = MPV_FORMAT_STRING;
      n.u.string = const_cast<char*>(strings_.back().constData());
      break;
  }
  return n;
}

namespace {

void ensureInitialized() {
  static bool done = false;
  if (done) return;
  done = true;
  // libmpv refuses to start under any other numeric locale.
  std::setlocale(LC_NUMERIC, "C");
}

mpv_format toMpvFormat(MpvClient::Format format) {
  switch (format) {
    case MpvClient::Format::flag:
      return MPV_FORMAT_FLAG;
    case MpvClient::Format::number:
      return MPV_FORMAT_DOUBLE;
    case MpvClient::Format::text:
      return MPV_FORMAT_STRING;
    case MpvClient::Format::node:
      return MPV_FORMAT_NODE;
  }
  return MPV_FORMAT_NODE;
}

// A negative rc means mpv took no request, so no reply will come and the task fails with MpvError.
QCoro::Task<QVariant> awaitReply(std::shared_ptr<QPromise<QVariant>> promise, int rc,
                                 QByteArray what) {
  if (rc < 0) throw MpvError(rc, QString::fromUtf8(what));
  QFuture<QVariant> future = promise->future();
  // From here pending_ holds the promise. If that entry is destroyed unanswered, as when the
  // client is deleted, the future is cancelled and the task ends with an empty QVariant; keeping a
  // reference here would leave it waiting forever.
  promise.reset();
  try {
    co_return co_await awaitFuture(future);  // rethrows the player's error
  } catch (const FutureCancelled&) {
  }
  co_return QVariant();
}

// wait() does not rethrow, so work that failed counts as finished too.
void waitFor(const std::vector<std::shared_future<void>>& work) {
  for (const auto& w : work)
    if (w.valid()) w.wait();
}

// mpv_terminate_destroy blocks until the player has shut down, hence the move off the calling
// thread. The steps run in order in one callable: wait for the work, destroy the handle, call
// then. The last step runs even when there was no handle.
QCoro::Task<void> destroyOffThread(mpv_handle* handle, std::vector<std::shared_future<void>> after,
                                   std::function<void()> then) {
  auto destroy = [handle, after = std::move(after), then = std::move(then)] {
    waitFor(after);
    if (handle) mpv_terminate_destroy(handle);
    if (then) then();
  };
  co_await offThread(destroy);
}

playback::PlayerStateError closedError() {
  return playback::PlayerStateError(QString::fromUtf8("The player is closed"));
}

// A refused option is logged and skipped, so it does not stop the player from being created.
void setMpvOption(mpv_handle* handle, const char* name, const QString& value) {
  const int rc = mpv_set_option_string(handle, name, value.toUtf8().constData());
  if (rc < 0) CDL_WARN("playback") << "mpv option" << name << "refused:" << mpv_error_string(rc);
}

// Order counts: the same pairs in a different sequence are unequal, and the client then makes its
// own handle.
bool sameOptions(const MpvClient::Options& a, const MpvClient::Options& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i)
    if (std::strcmp(a[i].first, b[i].first) != 0 || a[i].second != b[i].second) return false;
  return true;
}

// The handle startAhead makes, until a client takes it.
struct AheadHandle {
  std::mutex mutex;
  MpvClient::Options options;
  mpv_handle* handle = nullptr;
  QFuture<void> making;
};

AheadHandle& aheadHandle() {
  static AheadHandle ahead;
  return ahead;
}

// Waits for the making to end first, since otherwise the pool thread could store a handle after
// this check and nobody would destroy it.
void destroyUntakenAheadHandle() {
  AheadHandle& ahead = aheadHandle();
  ahead.making.waitForFinished();
  mpv_handle* handle = nullptr;
  {
    std::lock_guard lock(ahead.mutex);
    handle = std::exchange(ahead.handle, nullptr);
  }
  if (handle) mpv_terminate_destroy(handle);
}

}  // namespace

QFuture<void> MpvClient::startAhead(const Options& options) {
  // The static initializer runs on the first call; later calls return the same future and ignore
  // their options.
  static const QFuture<void> started = [&options] {
    ensureInitialized();
    AheadHandle& ahead = aheadHandle();
    ahead.options = options;
    ahead.making = mpvLibraryLoading().then(QThreadPool::globalInstance(), [](bool loaded) {
      if (!loaded) return;
      AheadHandle& made = aheadHandle();
      mpv_handle* handle = mpv_create();
      if (!handle) return;
      for (const auto& [name, value] : made.options) setMpvOption(handle, name, value);
      if (mpv_initialize(handle) < 0) {
        mpv_terminate_destroy(handle);
        return;
      }
      // The handle is published after mpv_initialize has succeeded, so a client can take none but
      // a running one. After any failure it stays null and clients create their own.
      std::lock_guard lock(made.mutex);
      made.handle = handle;
    });
    if (QCoreApplication::instance()) qAddPostRoutine(&destroyUntakenAheadHandle);
    return ahead.making;
  }();
  return started;
}

MpvClient::MpvClient(const Options& options, QObject* parent) : QObject(parent) {
  ensureInitialized();
  {
    AheadHandle& ahead = aheadHandle();
    std::lock_guard lock(ahead.mutex);
    // There is no waiting here: if the handle is still being made, the client goes on to create
    // its own. The exchange leaves null behind, so one client at most gets the prepared handle.
    if (ahead.handle && sameOptions(ahead.options, options)) {
      mpv_ = std::exchange(ahead.handle, nullptr);
      startedAhead_ = true;
      return;
    }
  }
  mpv_ = mpv_create();
  if (!mpv_) throw MpvError(MPV_ERROR_NOMEM, QString::fromUtf8("Could not create mpv"));
  for (const auto& [name, value] : options) setOption(name, value);
}

MpvClient::MpvClient(QObject* parent) : QObject(parent) {
  ensureInitialized();
  mpv_ = mpv_create();
  if (!mpv_) throw MpvError(MPV_ERROR_NOMEM, QString::fromUtf8("Could not create mpv"));
}

MpvClient::~MpvClient() {
  settleRestart();
  if (!mpv_) return;
  // Detached first, because the callback holds a raw pointer to this object. Unlike terminate, the
  // destructor then blocks its own thread until the work and the player are done.
  mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
  waitFor(destroyAfter_);
  mpv_terminate_destroy(std::exchange(mpv_, nullptr));
}

void MpvClient::destroyAfter(std::shared_future<void> work) {
  if (!work.valid()) return;
  if (!mpv_) {
    work.wait();  // nothing may outlive a handle already on its way out
    return;
  }
  // Entries stay, finished or not, until the destructor or terminate waits for them before
  // destroying the handle.
  destroyAfter_.push_back(std::move(work));
}

void MpvClient::setOption(const char* name, const QString& value) {
  setMpvOption(mpv_, name, value);
}

void MpvClient::start(const QList<Observed>& observed) {
  // A handle taken from startAhead is already initialized. If initialization fails here, mpv_
  // becomes null and later requests report a closed player.
  const int rc = startedAhead_ ? 0 : mpv_initialize(mpv_);
  if (rc < 0) {
    mpv_terminate_destroy(mpv_);
    mpv_ = nullptr;
    throw MpvError(rc, QString::fromUtf8("Could not start mpv"));
  }
  mpv_request_log_messages(mpv_, "warn");
  // Every observer gets id 0, as property changes are passed on by name.
  for (const Observed& o : observed) mpv_observe_property(mpv_, 0, o.name, toMpvFormat(o.format));
  mpv_set_wakeup_callback(mpv_, &MpvClient::wakeup, this);
}

void MpvClient::wakeup(void* context) {
  // From a player thread: one drain at a time is queued onto the UI thread.
  auto* self = static_cast<MpvClient*>(context);
  if (self->wakeupQueued_.exchange(true)) return;
  QMetaObject::invokeMethod(self, &MpvClient::drainEvents, Qt::QueuedConnection);
}

void MpvClient::drainEvents() {
  // Cleared before draining, so a wakeup that comes during the loop queues another drain and its
  // event is not left waiting.
  wakeupQueued_ = false;
  // Checked again on each pass, because a slot run by handleEvent may call terminate, which sets
  // mpv_ to null.
  while (mpv_) {
    mpv_event* event = mpv_wait_event(mpv_, 0);
    if (event->event_id == MPV_EVENT_NONE) break;
    handleEvent(event);
  }
}

void MpvClient::handleEvent(mpv_event* event) {
  switch (event->event_id) {
    case MPV_EVENT_PROPERTY_CHANGE: {
      auto* p = static_cast<mpv_event_property*>(event->data);
      // Stays invalid when mpv sends no value, as for a property that is currently unavailable;
      // the signal is still emitted.
      QVariant value;
      if (p->format == MPV_FORMAT_FLAG)
        value = bool(*static_cast<int*>(p->data));
      else if (p->format == MPV_FORMAT_DOUBLE)
        value = *static_cast<double*>(p->data);
      else if (p->format == MPV_FORMAT_STRING)
        value = QString::fromUtf8(*static_cast<char**>(p->data));
      else if (p->format == MPV_FORMAT_NODE)
        value = fromMpvNode(*static_cast<mpv_node*>(p->data));
      emit propertyChanged(QByteArray(p->name), value);
      break;
    }
    case MPV_EVENT_PLAYBACK_RESTART:
      // One that comes before a later restarting command is answered is not that command's.
      settleRestartIfDone();
      break;
    case MPV_EVENT_END_FILE: {
      auto* e = static_cast<mpv_event_end_file*>(event->data);
      if (e->reason == MPV_END_FILE_REASON_ERROR) {
        CDL_DEBUG("playback") << "mpv could not play the file:" << mpv_error_string(e->error);
        emit fileFailed();
      }
      // A file replaced by the next one ends with "stop", after the loadfile that replaced it.
      if (e->reason != MPV_END_FILE_REASON_STOP && e->reason != MPV_END_FILE_REASON_REDIRECT)
        settleRestartIfDone();
      break;
    }
    case MPV_EVENT_GET_PROPERTY_REPLY:
    case MPV_EVENT_SET_PROPERTY_REPLY:
    case MPV_EVENT_COMMAND_REPLY: {
      // A refused restarting command restarts nothing.
      if (restartReplies_.remove(event->reply_userdata) && event->error < 0) settleRestartIfDone();
      // Taking the entry makes each reply complete its promise once. An id that is no longer in
      // pending_ is ignored.
      auto promise = pending_.take(event->reply_userdata);
      if (!promise) break;
      if (event->error < 0) {
        promise->setException(
            std::make_exception_ptr(MpvError(event->error, QString::fromUtf8("mpv call failed"))));
      } else {
        QVariant value;
        if (event->event_id == MPV_EVENT_GET_PROPERTY_REPLY) {
          auto* p = static_cast<mpv_event_property*>(event->data);
          if (p->format == MPV_FORMAT_NODE) value = fromMpvNode(*static_cast<mpv_node*>(p->data));
        } else if (event->event_id == MPV_EVENT_COMMAND_REPLY) {
          value = fromMpvNode(static_cast<mpv_event_command*>(event->data)->result);
        }
        // A property write leaves the value invalid, but a result is still added, since the
        // waiting task reads one.
        promise->addResult(value);
      }
      promise->finish();
      break;
    }
    case MPV_EVENT_LOG_MESSAGE: {
      auto* m = static_cast<mpv_event_log_message*>(event->data);
      CDL_DEBUG("playback") << "mpv" << m->prefix << QString::fromUtf8(m->text).trimmed();
      break;
    }
    default:
      break;
  }
}

// Registers the promise before the mpv call is made, so a caller whose call is refused must remove
// the entry itself.
std::shared_ptr<QPromise<QVariant>> MpvClient::expectReply(quint64* id) {
  auto promise = std::make_shared<QPromise<QVariant>>();
  promise->start();
  *id = nextReply_++;
  pending_.insert(*id, promise);
  return promise;
}

// Not a coroutine: a closed player throws straight from the call, and the request is sent before
// anything is awaited.
QCoro::Task<QVariant> MpvClient::getProperty(QByteArray name) {
  if (!mpv_) throw closedError();
  quint64 id = 0;
  auto promise = expectReply(&id);
  const int rc = mpv_get_property_async(mpv_, id, name.constData(), MPV_FORMAT_NODE);
  if (rc < 0) pending_.remove(id);
  return awaitReply(std::move(promise), rc, "Could not read " + name);
}

// This one is a coroutine, so the closed error is delivered when the task is awaited. The builder
// lives in its frame.
QCoro::Task<void> MpvClient::setProperty(QByteArray name, QVariant value) {
  if (!mpv_) throw closedError();
  quint64 id = 0;
  auto promise = expectReply(&id);
  MpvNodeBuilder builder;
  mpv_node node = builder.build(value);
  const int rc = mpv_set_property_async(mpv_, id, name.constData(), MPV_FORMAT_NODE, &node);
  if (rc < 0) pending_.remove(id);
  co_await awaitReply(std::move(promise), rc, "Could not set " + name);
}

QCoro::Task<QVariant> MpvClient::command(QVariantList args) {
  return sendCommand(std::move(args), false);
}

QCoro::Task<QVariant> MpvClient::restartingCommand(QVariantList args) {
  return sendCommand(std::move(args), true);
}

QCoro::Task<QVariant> MpvClient::sendCommand(QVariantList args, bool restarting) {
  if (!mpv_) throw closedError();
  quint64 id = 0;
  auto promise = expectReply(&id);
  MpvNodeBuilder builder;
  mpv_node node = builder.build(args);
  const int rc = mpv_command_node_async(mpv_, id, &node);
  if (rc < 0) {
    pending_.remove(id);
  } else if (restarting) {
    // Say this is id 7. A playback restart arriving now belongs to something earlier and is
    // ignored, because restartReplies_ still holds 7. The reply removes 7, and the next restart
    // event settles the future. A second command, 8, sent meanwhile would have to be answered as
    // well.
    restartReplies_.insert(id);
    pendRestart();
  }
  return awaitReply(std::move(promise), rc, "Could not run " + args.value(0).toString().toUtf8());
}

// Makes restarted() pending before any command has been sent. Announcements are counted: after
// two, one release leaves 1 and the future stays pending.
void MpvClient::announceRestart() {
  ++restartsAnnounced_;
  pendRestart();
}

void MpvClient::releaseRestart() {
  // The count may already be zero, because abandonRestart resets it while an announcer has yet to
  // release.
  if (restartsAnnounced_ > 0) --restartsAnnounced_;
  settleRestartIfDone();
}

// Ready at once when nothing is pending. Finishing does not prove that playback restarted: errors,
// abandonRestart and destruction finish it too.
QFuture<void> MpvClient::restarted() const {
  return restart_ ? restart_->future() : QtFuture::makeReadyFuture();
}

// With the ids cleared, late replies to those commands no longer affect a restart that is begun
// afterwards.
void MpvClient::abandonRestart() {
  restartsAnnounced_ = 0;
  restartReplies_.clear();
  settleRestart();
}

// Overlapping restarts share one promise, so earlier waiters also wait for the later commands.
void MpvClient::pendRestart() {
  if (restart_) return;
  restart_ = std::make_shared<QPromise<void>>();
  restart_->start();
}

void MpvClient::settleRestartIfDone() {
  if (restartsAnnounced_ == 0 && restartReplies_.isEmpty()) settleRestart();
}

void MpvClient::settleRestart() {
  // restart_ is emptied before finish(), so code resumed by it that begins a new restart gets a
  // fresh promise.
  if (auto restart = std::move(restart_)) restart->finish();
}

QCoro::Task<void> MpvClient::terminate(std::function<void()> then) {
  // Cleared before any waiter is woken, so resumed code that makes a new request gets the closed
  // error and does not reach the old handle.
  mpv_handle* handle = std::exchange(mpv_, nullptr);
  if (handle) mpv_set_wakeup_callback(handle, nullptr, nullptr);
  abandonRestart();
  QCoro::Task<void> destroyed =
      destroyOffThread(handle, std::exchange(destroyAfter_, {}), std::move(then));
  // Their replies can no longer be read, so each waiting task fails with the closed error.
  for (auto& promise : pending_) {
    promise->setException(std::make_exception_ptr(closedError()));
    promise->finish();
  }
  pending_.clear();
  return destroyed;
}

}  // namespace cdl::media
