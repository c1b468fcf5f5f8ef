/*
 * The child window's side of the link to the main window's process. connect() opens a local socket
 * through create(), then join() sends the token and waits to be welcomed or refused; only then
 * does the caller get the object. Afterwards frames from the owner become signals or show the
 * window, while ready, shown and started reports and method calls go the other way. The end of the
 * file reads the token from standard input and puts process priorities back to normal.
 */
#include "platform/channels/window_processes.h"

#include <QCoroFuture>
#include <QFile>
#include <QFuture>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#endif

#include "core/async/await_future.h"
#include "core/async/signal_wait.h"
#include "core/util/logging.h"
#include "platform/channels/window_frame_names.h"

namespace cdl::platform {

// ---- ChildMultiWindow

ChildMultiWindow::ChildMultiWindow(qint64 windowId, std::unique_ptr<QLocalSocket> socket)
    : windowId_(windowId), socket_(std::move(socket)) {
  link_ = std::make_unique<WindowSocketLink>(socket_.get());
  QObject::connect(link_.get(), &WindowSocketLink::disconnected, this, [this] {
    Q_EMIT windowsChanged();
    Q_EMIT ownerGone();
  });
  QObject::connect(link_.get(), &WindowSocketLink::frameReceived, this,
                   [this](const QVariantMap& frame) {
                     const QString type = frame.value(kFrameType).toString();
                     if (type == kCloseFrame) Q_EMIT closeRequested();
                     if (type == kShowFrame) showSelf();
                   });
}

ChildMultiWindow::~ChildMultiWindow() {
  Q_EMIT windowsChangesEnded();
  // The link was built on the raw socket pointer, so it has to go before socket_ does.
  link_.reset();
}

// The coroutine owns the new object while joining, so a failed join destroys it and the exception
// reaches the caller.
QCoro::Task<std::pair<std::unique_ptr<ChildMultiWindow>, Json>> ChildMultiWindow::connect(
    QString serverName, qint64 windowId, QByteArray token) {
  std::unique_ptr<ChildMultiWindow> facility = create(std::move(serverName), windowId);
  QCoro::Task<Json> joining = facility->join(std::move(token));
  Json members = co_await std::move(joining);
  // g++ 12: see docs/ARCHITECTURE.md
  std::pair<std::unique_ptr<ChildMultiWindow>, Json> joined(std::move(facility),
                                                            std::move(members));
  co_return joined;
}

std::unique_ptr<ChildMultiWindow> ChildMultiWindow::create(QString serverName, qint64 windowId) {
  auto socket = std::make_unique<QLocalSocket>();
  socket->connectToServer(serverName);
  return std::unique_ptr<ChildMultiWindow>(new ChildMultiWindow(windowId, std::move(socket)));
}

QCoro::Task<Json> ChildMultiWindow::join(QByteArray token) {
  QLocalSocket* raw = socket_.get();
  // Waits only while the attempt is still pending, since a socket that has already connected will
  // not signal again. The outcome of the wait is ignored; the state check below covers timeout and
  // failure alike.
  if (raw->state() == QLocalSocket::ConnectingState) {
    QCoro::Task<bool> connecting =
        waitForSignal(raw, &QLocalSocket::connected, std::chrono::milliseconds(10000));
    co_await std::move(connecting);
  }
  if (raw->state() != QLocalSocket::ConnectedState)
    throw PlatformException(kWindowChannelNotFound, QStringLiteral("The main window is gone."));
  // The first welcome or refusal, or nothing once the socket closes. No timer: several frames
  // can come in one read, and a spare waits as long as its owner keeps it; the owner itself ends
  // a child that never proves its token.
  auto answer = std::make_shared<QPromise<QVariantMap>>();
  // Finishes with one result when an answer frame comes, or with none when the socket closes. Both
  // listeners are connected before the hello is sent, so no answer can be missed.
  answer->start();
  auto* link = link_.get();
  const QMetaObject::Connection listening = QObject::connect(
      link, &WindowSocketLink::frameReceived, this, [answer](const QVariantMap& frame) {
        const QString type = frame.value(kFrameType).toString();
        // Other frame types are passed over, and anything after the first answer is ignored
        // because a finished promise takes no more results.
        if (answer->future().isFinished() || (type != kWelcomeFrame && type != kRefusedFrame))
          return;
        answer->addResult(frame);
        answer->finish();
      });
  const QMetaObject::Connection closing =
      QObject::connect(link, &WindowSocketLink::disconnected, this, [answer] {
        if (!answer->future().isFinished()) answer->finish();
      });
  link->send({{kFrameType, kHelloFrame},
              {QStringLiteral("id"), windowId_},
              {QStringLiteral("token"), token}});
  // If the socket dropped before the closing listener was connected, no signal would come any
  // more; finishing here keeps the wait from lasting forever.
  if (raw->state() != QLocalSocket::ConnectedState && !answer->future().isFinished())
    answer->finish();
  QFuture<QVariantMap> answered = answer->future();
  // g++ 12: see docs/ARCHITECTURE.md
  QFuture<void> arrival(answered);
  FutureSettled arrivalSettled(arrival);
  co_await arrivalSettled;
  QObject::disconnect(listening);
  QObject::disconnect(closing);
  auto welcome = std::make_shared<std::optional<QVariantMap>>();
  // No result means that the socket closed before an answer; it ends in the same exception as a
  // refusal.
  if (answered.resultCount() > 0) *welcome = answered.result();
  if (!*welcome || (*welcome)->value(kFrameType).toString() != kWelcomeFrame)
    throw PlatformException(QStringLiteral("REFUSED"), QStringLiteral("The main window refused."));
  if (const QVariant nice = (*welcome)->value(kPriorityMember); nice.isValid()) {
    // A failure is only logged: the window still joins, just at its old priority.
    if (!restoreWindowProcessPriority(nice.toInt()))
      CDL_WARN("multi-window") << "The window could not return to its normal priority.";
  }
  const auto kept =
      tryParseJson((*welcome)->value(QStringLiteral("arguments")).toString().toUtf8());
  // g++ 12: see docs/ARCHITECTURE.md
  Json members = kept && kept->is_object() ? *kept : Json::object();
  co_return members;
}

void ChildMultiWindow::reportReady() { link_->send({{kFrameType, kReadyFrame}}); }

void ChildMultiWindow::reportStarted() {
  if (startedReported_) return;
  startedReported_ = true;
  link_->send({{kFrameType, kStartedFrame}});
}

bool ChildMultiWindow::ownerConnected() const {
  return socket_ && socket_->state() == QLocalSocket::ConnectedState;
}

// Not the opposite of ownerConnected(): while the socket is still connecting, both return false.
bool ChildMultiWindow::ownerLost() const {
  return !socket_ || socket_->state() == QLocalSocket::UnconnectedState;
}

QCoro::Task<qint64> ChildMultiWindow::createWindow(QString, bool) {
  throw PlatformException(QStringLiteral("UNSUPPORTED"),
                          QStringLiteral("Only the main window opens windows."));
  // Never reached, but it makes this function a coroutine, so the exception appears when the task
  // is awaited and not at the call itself.
  co_return 0;
}

QCoro::Task<QList<WindowInfo>> ChildMultiWindow::allWindows() {
  QList<WindowInfo> out;
  // The main window always has id 0 and is listed only while the link to it is up.
  if (ownerConnected()) out.append(WindowInfo{0, QString()});
  out.append(WindowInfo{windowId_, QString()});
  co_return out;
}

QCoro::Task<qint64> ChildMultiWindow::currentWindowId() { co_return windowId_; }

QCoro::Task<void> ChildMultiWindow::showWindow(qint64 id) {
  if (id == windowId_) showSelf();
  co_return;
}

void ChildMultiWindow::showSelf() {
  // Without a show callback nothing appears, so nothing is reported either. The callback runs on
  // every request, the shown frame goes out once.
  if (!show_) return;
  show_();
  // The owner learns that this window is on screen: from now on only an abnormal end before
  // reportStarted is a failed start.
  if (!shownReported_) {
    shownReported_ = true;
    link_->send({{kFrameType, kShownFrame}});
  }
}

QCoro::Task<void> ChildMultiWindow::closeWindow(qint64 id) {
  if (id == windowId_) Q_EMIT closeRequested();
  co_return;
}

QCoro::Task<QVariant> ChildMultiWindow::invokeMethod(
    qint64 windowId, QString method, QVariant arguments,
    std::optional<std::chrono::milliseconds> timeout) {
  // A player window reaches only its own main window.
  if (windowId != 0)
    throw PlatformException(kWindowChannelNotFound, QStringLiteral("No such window."));
  QCoro::Task<QVariant> calling = link_->call(method, arguments, timeout);
  co_return co_await std::move(calling);
}

void ChildMultiWindow::setMethodHandler(WindowMethodHandler handler) {
  if (!handler) {
    link_->setHandler({});
    return;
  }
  link_->setHandler([handler](const MethodCall& call, std::shared_ptr<MethodResult> result) {
    // Calls are handed on as coming from window 0, the only peer of this link.
    handler(0, call, std::move(result));
  });
}

QByteArray readWindowTokenFromStdin() {
  QFile in;
  if (!in.open(stdin, QIODevice::ReadOnly)) return {};
  // Reads one line of at most 256 bytes and trims the line break; if standard input cannot be
  // opened, the token is empty.
  return in.readLine(256).trimmed();
}

namespace {

// Policy, nice value and I/O priority belong to each thread; those made later inherit them.
bool restoreThreadPriorities(const QString& tasks, int nice) {
#ifdef __linux__
  // A failure is remembered but does not stop the loop, so the remaining threads are still
  // restored.
  bool ok = true;
  const auto threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& name : threads) {
    bool isNumber = false;
    const pid_t tid = static_cast<pid_t>(name.toLongLong(&isNumber));
    if (!isNumber) continue;
    sched_param none{};
    // Policy and nice value are set only where they differ, so a thread that is already normal
    // needs no permission for the change. The I/O class is written each time.
    if (::sched_getscheduler(tid) != SCHED_OTHER &&
        ::sched_setscheduler(tid, SCHED_OTHER, &none) != 0)
      ok = false;
    if (::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) != nice &&
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0)
      ok = false;
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassNone << kIoprioClassShift) !=
        0)
      ok = false;
  }
  return ok;
#else
  Q_UNUSED(tasks);
  Q_UNUSED(nice);
  // Elsewhere nothing is changed and success is reported, so callers log no warning.
  return true;
#endif
}

}  // namespace

bool restoreWindowProcessPriority(int nice) {
  return restoreThreadPriorities(QStringLiteral("/proc/self/task"), nice);
}

// Does the same for another process, given by its pid, where the overload above treats the calling
// process.
bool restoreWindowProcessPriority(qint64 pid, int nice) {
  return restoreThreadPriorities(QStringLiteral("/proc/%1/task").arg(pid), nice);
}

}  // namespace cdl::platform
