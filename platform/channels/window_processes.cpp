#include "platform/channels/window_processes.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QFile>
#include <QFuture>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#endif

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/util/logging.h"
#include "platform/channels/window_frame_names.h"

namespace cdl::platform {

using namespace std::chrono_literals;

namespace {

QByteArray randomWindowToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                       reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
  return bytes.toHex();
}

bool sameWindowToken(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size() || a.isEmpty()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

#ifdef __linux__
// Whether an unprivileged process at nice `from` may go back to `to` (RLIMIT_NICE).
bool windowNiceReversible(int to) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || rlim_t(20 - to) <= limit.rlim_cur;
}
#endif

}  // namespace

// ---- ProcessMultiWindow

struct ProcessMultiWindow::Child {
  qint64 id = 0;
  QString arguments;
  QString privateArguments;
  QByteArray token;
  std::unique_ptr<QProcess> process;
  QPointer<QLocalSocket> socket;
  std::unique_ptr<WindowSocketLink> link;
  bool hidden = true;
  // The window reported that it is on screen, that it began its work; the owner asked it to close.
  bool shown = false;
  bool started = false;
  bool closeAsked = false;
  // Started ahead of time and not yet taken; `publicMembers` are those on its command line.
  bool spare = false;
  bool ready = false;
  QString publicMembers;
  // The nice value it returns to when taken, when it was started lower.
  std::optional<int> restoredNice;
};

ProcessMultiWindow::ProcessMultiWindow() : ProcessMultiWindow(Options{}) {}

ProcessMultiWindow::ProcessMultiWindow(Options options, QObject* parent)
    : MultiWindow(parent), options_(std::move(options)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  const QString name =
      QStringLiteral("cinderlux-windows-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  if (!server_.listen(name))
    CDL_WARN("multi-window") << "The window socket could not listen:" << server_.errorString();
  QObject::connect(&server_, &QLocalServer::newConnection, this,
                   &ProcessMultiWindow::acceptConnection);
  spareTimer_.setSingleShot(true);
  QObject::connect(&spareTimer_, &QTimer::timeout, this, &ProcessMultiWindow::startSpare);
}

ProcessMultiWindow::~ProcessMultiWindow() {
  spareMembers_ = QString();
  endSpare();
  Q_EMIT windowsChangesEnded();
  // A child whose socket closes runs its own close sequence; give it the chance before its
  // process object is gone.
  for (auto& [id, child] : windows_) {
    if (child->socket) child->socket->disconnectFromServer();
  }
  for (auto& [id, child] : windows_) {
    if (!child->process) continue;
    QObject::disconnect(child->process.get(), nullptr, this, nullptr);
    if (child->process->state() == QProcess::NotRunning) continue;
    if (!child->process->waitForFinished(10000))
      CDL_WARN("multi-window") << "Window" << id
                               << "did not close after its main window; ending it.";
  }
  server_.close();
}

QString ProcessMultiWindow::serverName() const { return server_.fullServerName(); }

qint64 ProcessMultiWindow::processIdOf(qint64 windowId) const {
  const auto found = windows_.find(windowId);
  if (found == windows_.end() || !found->second->process) return 0;
  return found->second->process->processId();
}

QCoro::Task<qint64> ProcessMultiWindow::createWindow(QString arguments, bool hidden) {
  if (!server_.isListening())
    throw PlatformException(QStringLiteral("UNAVAILABLE"), QStringLiteral("No window socket."));
  const auto parsed = tryParseJson(arguments.toUtf8());
  if (!parsed || !parsed->is_object())
    throw PlatformException(QStringLiteral("INVALID_ARGUMENTS"),
                            QStringLiteral("Window arguments are not a JSON object."));
  // Only the public members go on the command line, which every local user can read.
  Json shown = Json::object();
  Json kept = Json::object();
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (options_.publicMembers.contains(QString::fromStdString(it.key())))
      shown[it.key()] = it.value();
    else
      kept[it.key()] = it.value();
  }
  const QString members = dumpJson(shown);

  std::unique_ptr<Child> child;
  if (spareUsable() && spare_->publicMembers == members) {
    child = std::move(spare_);
    child->spare = false;
    // Taken, it gets its share of processor and disk at once: waiting for it to put itself back
    // can take as long as its own start-up does at idle priority on a busy disk.
    if (child->restoredNice && child->process &&
        !restoreWindowProcessPriority(child->process->processId(), *child->restoredNice))
      CDL_WARN("multi-window") << "A taken spare window's priority was not fully restored";
    Q_EMIT spareChanged();
  } else {
    child = startChild(shown, false);
  }
  child->arguments = arguments;
  child->privateArguments = dumpJson(kept);
  child->hidden = hidden;
  const qint64 id = child->id;
  Child& opened = *child;
  windows_[id] = std::move(child);
  // A spare that has already proven its token gets its members now; any other child at its hello.
  if (opened.link) sendWelcome(opened);

  if (!spareMembers_.isNull()) {
    // The next spare is for windows like this one, once this one has had its start.
    if (spare_ && spare_->publicMembers != members) endSpare();
    spareMembers_ = members;
    if (!spare_) spareTimer_.start(options_.spareDelay);
  }
  Q_EMIT windowsChanged();
  co_return id;
}

std::unique_ptr<ProcessMultiWindow::Child> ProcessMultiWindow::startChild(const Json& publicMembers,
                                                                          bool spare) {
  Json shown = publicMembers;
  shown[kWindowSocketMember] = server_.fullServerName().toStdString();
  if (spare) shown[kWindowSpareMember] = true;

  auto child = std::make_unique<Child>();
  child->id = nextId_++;
  child->token = randomWindowToken();
  child->spare = spare;
  child->publicMembers = dumpJson(publicMembers);
  child->process = std::make_unique<QProcess>();
  QProcess* process = child->process.get();
  process->setProcessEnvironment(options_.environment);
  process->setProcessChannelMode(QProcess::ForwardedChannels);
#ifdef __linux__
  if (spare) {
    // A spare starts while the user works in the main window: it waits behind everything else
    // for the processor (batch scheduling, and a higher nice value where it may come back from
    // it) and for the disk. Taken, it goes back to this process's priority.
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    const bool lowerNice = nice < 10 && windowNiceReversible(nice);
    child->restoredNice = nice;
    process->setChildProcessModifier([nice, lowerNice] {
      // Between fork and exec: system calls only.
      sched_param none{};
      ::sched_setscheduler(0, SCHED_BATCH, &none);
      ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
      if (lowerNice) ::setpriority(PRIO_PROCESS, 0, nice + 10);
    });
  }
#endif
  const QString program =
      options_.program.isEmpty() ? QCoreApplication::applicationFilePath() : options_.program;
  QStringList argv = options_.leadingArguments;
  argv << QStringLiteral("multi_window") << QString::number(child->id) << dumpJson(shown);
  const qint64 id = child->id;
  QObject::connect(process, &QProcess::finished, this,
                   [this, id](int exitCode, QProcess::ExitStatus status) {
                     childFinished(id, exitCode, status);
                   });
  process->start(program, argv);
  if (!process->waitForStarted(10000)) {
    const QString why = process->errorString();
    QObject::disconnect(process, nullptr, this, nullptr);
    throw PlatformException(QStringLiteral("CREATE_FAILED"), why);
  }
  process->write(child->token + '\n');
  process->closeWriteChannel();
  QTimer::singleShot(options_.helloLimit, this, [this, id] {
    Child* found = childWithId(id);
    if (found && !found->link && found->process) {
      CDL_WARN("multi-window") << "Window" << id << "never connected; ending it.";
      found->process->kill();
    }
  });
  return child;
}

ProcessMultiWindow::Child* ProcessMultiWindow::childWithId(qint64 id) const {
  if (spare_ && spare_->id == id) return spare_.get();
  const auto found = windows_.find(id);
  return found == windows_.end() ? nullptr : found->second.get();
}

void ProcessMultiWindow::prepareWindow(QString arguments) {
  const auto parsed = tryParseJson(arguments.toUtf8());
  if (!parsed || !parsed->is_object()) return;
  Json shown = Json::object();
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (options_.publicMembers.contains(QString::fromStdString(it.key())))
      shown[it.key()] = it.value();
  spareMembers_ = dumpJson(shown);
  spareFailures_ = 0;
  if (spare_ && spare_->publicMembers != spareMembers_) endSpare();
  if (!spare_) {
    spareTimer_.stop();
    startSpare();
  }
}

qint64 ProcessMultiWindow::spareProcessId() const {
  return spare_ && spare_->process ? spare_->process->processId() : 0;
}

bool ProcessMultiWindow::spareReady() const { return spareUsable() && spare_->ready; }

bool ProcessMultiWindow::spareUsable() const {
  // A spare whose process ended, or whose socket closed, is never handed out.
  if (!spare_ || !spare_->process || spare_->process->state() != QProcess::Running) return false;
  return !spare_->link ||
         (spare_->socket && spare_->socket->state() == QLocalSocket::ConnectedState);
}

void ProcessMultiWindow::startSpare() {
  if (spare_ || spareMembers_.isNull() || !server_.isListening()) return;
  const auto members = tryParseJson(spareMembers_.toUtf8());
  if (!members) return;
  try {
    spare_ = startChild(*members, true);
  } catch (const std::exception& e) {
    CDL_WARN("multi-window") << "No spare window:" << e.what();
    if (++spareFailures_ < options_.spareAttempts) spareTimer_.start(options_.spareDelay);
    return;
  }
  Q_EMIT spareChanged();
}

void ProcessMultiWindow::endSpare() {
  spareTimer_.stop();
  if (!spare_) return;
  std::unique_ptr<Child> spare = std::move(spare_);
  // It plays nothing and has nothing to save.
  spare->link.reset();
  if (spare->socket) spare->socket->abort();
  if (spare->process) {
    QObject::disconnect(spare->process.get(), nullptr, this, nullptr);
    if (spare->process->state() != QProcess::NotRunning) {
      spare->process->kill();
      spare->process->waitForFinished(5000);
    }
  }
  Q_EMIT spareChanged();
}

void ProcessMultiWindow::acceptConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    auto* link = new WindowSocketLink(socket, socket);
    // Any local program of this user can connect: until it proves a token it may send its hello
    // and nothing bigger, and it soon goes if it does not.
    link->setFrameLimit(kMaxHelloFrame);
    link->setCallsAnswered(false);
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(
        link, &WindowSocketLink::frameReceived, this,
        [this, socket, link](const QVariantMap& frame) { helloReceived(socket, link, frame); });
    QTimer::singleShot(options_.proofLimit, socket, [socket] {
      if (socket->property("cdlWindowId").isNull()) socket->abort();
    });
  }
}

void ProcessMultiWindow::helloReceived(QLocalSocket* socket, WindowSocketLink* link,
                                       const QVariantMap& frame) {
  if (!socket->property("cdlWindowId").isNull()) return;  // only the first frame is a hello
  const qint64 id = frame.value(QStringLiteral("id")).toLongLong();
  Child* found = childWithId(id);
  const QByteArray token = frame.value(QStringLiteral("token")).toByteArray();
  if (frame.value(kFrameType).toString() != kHelloFrame || !found || found->link ||
      !sameWindowToken(found->token, token)) {
    CDL_WARN("multi-window") << "A window socket did not prove its token; closing it.";
    link->send({{kFrameType, kRefusedFrame}});
    socket->disconnectFromServer();
    return;
  }
  Child& child = *found;
  child.token.clear();  // one use only
  socket->setProperty("cdlWindowId", id);
  link->setFrameLimit(kMaxWindowFrame);
  link->setCallsAnswered(true);
  // The link moves out of the socket's ownership into the window's record.
  QObject::disconnect(link, &WindowSocketLink::frameReceived, this, nullptr);
  link->setParent(nullptr);
  child.link.reset(link);
  child.socket = socket;
  link->setHandler([this, id](const MethodCall& call, std::shared_ptr<MethodResult> result) {
    // A spare not yet taken is no window: nothing it says reaches the main window.
    const Child* from = childWithId(id);
    if (!handler_ || !from || from->spare) {
      result->error(kWindowNoHandler, QStringLiteral("The window has no method handler yet."));
      return;
    }
    auto handler = handler_;
    handler(id, call, std::move(result));
  });
  QObject::connect(link, &WindowSocketLink::frameReceived, this, [this, id](const QVariantMap& f) {
    if (f.value(kFrameType).toString() == kShownFrame) {
      if (Child* shown = childWithId(id); shown && !shown->spare) shown->shown = true;
      return;
    }
    if (f.value(kFrameType).toString() == kStartedFrame) {
      if (Child* started = childWithId(id); started && !started->spare) started->started = true;
      return;
    }
    if (f.value(kFrameType).toString() != kReadyFrame) return;
    Child* ready = childWithId(id);
    if (!ready || ready->ready) return;
    ready->ready = true;
    if (ready == spare_.get()) {
      spareFailures_ = 0;
      Q_EMIT spareChanged();
    }
  });
  // A spare hears nothing more until it is taken.
  if (!child.spare) sendWelcome(child);
}

void ProcessMultiWindow::sendWelcome(Child& child) {
  if (!child.link) return;
  QVariantMap welcome{{kFrameType, kWelcomeFrame},
                      {QStringLiteral("arguments"), child.privateArguments}};
  if (child.restoredNice) welcome.insert(kPriorityMember, *child.restoredNice);
  child.link->send(welcome);
  if (!child.hidden) child.link->send({{kFrameType, kShowFrame}});
}

void ProcessMultiWindow::childFinished(qint64 id, int exitCode, QProcess::ExitStatus status) {
  if (spare_ && spare_->id == id) {
    std::unique_ptr<Child> dead = std::move(spare_);
    dead->link.reset();
    if (dead->process) {
      QObject::disconnect(dead->process.get(), nullptr, this, nullptr);
      dead->process.release()->deleteLater();
    }
    CDL_WARN("multi-window") << "The spare window ended before it was used.";
    if (!dead->ready) ++spareFailures_;
    if (spareFailures_ < options_.spareAttempts) {
      spareTimer_.start(options_.spareDelay);
    } else {
      CDL_WARN("multi-window") << "Spare windows keep failing; windows start when asked for.";
    }
    Q_EMIT spareChanged();
    return;
  }
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  const bool crashed = status == QProcess::CrashExit;
  if (crashed)
    CDL_WARN("multi-window") << "Window" << id << "ended abnormally: signal" << exitCode;
  else if (exitCode != 0)
    CDL_WARN("multi-window") << "Window" << id << "ended abnormally: exit code" << exitCode;
  std::unique_ptr<Child> child = std::move(found->second);
  windows_.erase(found);
  if (child->link) child->link.reset();
  if (child->process) {
    QObject::disconnect(child->process.get(), nullptr, this, nullptr);
    child->process.release()->deleteLater();
  }
  // A window shows before its engine is ready: one that then dies before it began to play
  // failed to start too, unlike one its user closed.
  const bool failedToStart =
      !child->closeAsked &&
      (!child->shown || (!child->started && (crashed || exitCode != 0)));
  if (failedToStart) CDL_WARN("multi-window") << "Window" << id << "ended before it showed.";
  Q_EMIT windowFinished(id, exitCode, crashed);
  if (failedToStart) Q_EMIT windowFailedToStart(id);
  Q_EMIT windowsChanged();
}

QCoro::Task<QList<WindowInfo>> ProcessMultiWindow::allWindows() {
  QList<WindowInfo> out{WindowInfo{0, QString()}};
  for (const auto& [id, child] : windows_) out.append(WindowInfo{id, child->arguments});
  co_return out;
}

QCoro::Task<qint64> ProcessMultiWindow::currentWindowId() { co_return 0; }

QCoro::Task<void> ProcessMultiWindow::showWindow(qint64 id) {
  const auto found = windows_.find(id);
  if (found == windows_.end())
    throw PlatformException(kWindowChannelNotFound, QStringLiteral("No such window."));
  found->second->hidden = false;
  if (found->second->link) found->second->link->send({{kFrameType, kShowFrame}});
  co_return;
}

QCoro::Task<void> ProcessMultiWindow::closeWindow(qint64 id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) co_return;
  found->second->closeAsked = true;
  if (found->second->link) {
    found->second->link->send({{kFrameType, kCloseFrame}});
  } else if (found->second->process) {
    // Not connected yet: it plays nothing, so there is nothing to save.
    found->second->process->terminate();
  }
  co_return;
}

QCoro::Task<void> ProcessMultiWindow::closeAllWindows(std::chrono::milliseconds limit) {
  QPointer self(this);
  spareMembers_ = QString();
  endSpare();
  QDeadlineTimer deadline(limit);
  std::vector<qint64> ids;
  for (const auto& entry : windows_) ids.push_back(entry.first);
  for (qint64 id : ids) {
    QCoro::Task<void> closing = closeWindow(id);
    co_await std::move(closing);
  }
  while (self && !windows_.empty() && !deadline.hasExpired()) {
    const auto remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
    QCoro::Task<bool> waiting = waitForSignal(this, &MultiWindow::windowsChanged, remaining);
    co_await std::move(waiting);
  }
  if (!self) co_return;
  for (auto& [id, child] : windows_) {
    CDL_WARN("multi-window") << "Window" << id << "did not close in time; ending it.";
    if (child->process) child->process->kill();
  }
}

QCoro::Task<QVariant> ProcessMultiWindow::invokeMethod(
    qint64 windowId, QString method, QVariant arguments,
    std::optional<std::chrono::milliseconds> timeout) {
  const auto found = windows_.find(windowId);
  if (found == windows_.end() || !found->second->link)
    throw PlatformException(kWindowChannelNotFound, QStringLiteral("The window is not connected."));
  QCoro::Task<QVariant> calling = found->second->link->call(method, arguments, timeout);
  co_return co_await std::move(calling);
}

}  // namespace cdl::platform
