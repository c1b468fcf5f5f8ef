#pragma once

#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QPromise>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>

#include "core/util/json.h"
#include "platform/channels/multi_window.h"

namespace cdl::platform {

// The member of a player window's command-line object that names the owner's socket.
inline constexpr const char kWindowSocketMember[] = "socket";
// Set (true) in the object of a window started ahead of time, before anyone asked for it.
inline constexpr const char kWindowSpareMember[] = "spare";

// A frame is a 4-byte big-endian length, then that many bytes: one QDataStream-encoded
// QVariantMap.
inline constexpr qint64 kMaxWindowFrame = 16 * 1024 * 1024;
// What a connection may send before it has proven a window's token: its hello, nothing more.
inline constexpr qint64 kMaxHelloFrame = 4 * 1024;

// Cuts a window socket's bytes into frames. A frame announced longer than the limit is refused
// on its length alone, before its bytes are waited for.
class WindowFrameReader {
 public:
  enum class Status { frame, needMore, oversized, unreadable };

  explicit WindowFrameReader(qint64 limit = kMaxWindowFrame) : limit_(limit) {}
  void setLimit(qint64 limit) { limit_ = limit; }
  void append(const QByteArray& bytes) { buffer_ += bytes; }
  // The next whole frame into `frame`. After oversized or unreadable the reader holds nothing
  // and the stream is not to be read further.
  Status next(QVariantMap* frame);
  qsizetype buffered() const { return buffer_.size(); }

 private:
  qint64 limit_;
  QByteArray buffer_;
};

// Frames on a window socket: one QDataStream-encoded QVariantMap each.
class WindowSocketLink : public QObject {
  Q_OBJECT
 public:
  explicit WindowSocketLink(QLocalSocket* socket, QObject* parent = nullptr);
  ~WindowSocketLink() override;

  QLocalSocket* socket() const { return socket_; }
  void send(const QVariantMap& frame);
  // The longest frame the peer may send from now on (kMaxWindowFrame unless set).
  void setFrameLimit(qint64 bytes) { reader_.setLimit(bytes); }
  // Off: calls and replies are not answered but come out as frameReceived like any other frame
  // (a peer that has not proven itself yet).
  void setCallsAnswered(bool answered) { callsAnswered_ = answered; }
  // Calls a method on the peer; throws as MultiWindow::invokeMethod.
  QCoro::Task<QVariant> call(QString method, QVariant arguments,
                             std::optional<std::chrono::milliseconds> timeout);
  // Answers the peer's calls; without a handler they get "NO_HANDLER".
  void setHandler(std::function<void(const MethodCall&, std::shared_ptr<MethodResult>)> handler) {
    handler_ = std::move(handler);
  }

 Q_SIGNALS:
  // A frame that is neither a call nor a reply.
  void frameReceived(const QVariantMap& frame);
  void disconnected();

 private:
  void readFrames();
  void dispatch(const QVariantMap& frame);
  void failPending();

  QPointer<QLocalSocket> socket_;
  WindowFrameReader reader_;
  bool callsAnswered_ = true;
  qint64 nextSerial_ = 1;
  std::map<qint64, std::shared_ptr<QPromise<QByteArray>>> pending_;
  std::function<void(const MethodCall&, std::shared_ptr<MethodResult>)> handler_;
};

// The main window's facility: each window is a child process of the same program started with
// "multi_window", its id and a JSON object of the public members only; the rest of its arguments
// travel over a user-only local socket once the child proves the one-time token it read from
// its standard input.
//
// After prepareWindow it keeps one spare: a child started ahead of time, at a low priority, that
// proves its token and sets itself up but gets its arguments (and so shows nothing) only when a
// createWindow with the same public members takes it. It is not one of the windows: not listed,
// not counted, never announced by windowsChanged.
class ProcessMultiWindow : public MultiWindow {
  Q_OBJECT
 public:
  struct Options {
    // The program to start; this executable when empty.
    QString program;
    // Arguments put before "multi_window" (a test program's own switches).
    QStringList leadingArguments;
    // Members of the argument object that may go on the command line.
    QStringList publicMembers{QStringLiteral("serverEnvironment"),
                              QStringLiteral("analyticsOwner")};
    // How long a child may take to prove its token from its start.
    std::chrono::milliseconds helloLimit{30000};
    // How long a connection to the socket may take to prove a token from its opening (a window
    // sends its hello as soon as it has connected).
    std::chrono::milliseconds proofLimit{10000};
    // How long the next spare waits after one was taken or died: the window just opened starts
    // first.
    std::chrono::milliseconds spareDelay{5000};
    // Spares that die before they are ready, one after another, before no more are started.
    int spareAttempts = 3;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  };

  ProcessMultiWindow();
  explicit ProcessMultiWindow(Options options, QObject* parent = nullptr);
  ~ProcessMultiWindow() override;

  QCoro::Task<qint64> createWindow(QString arguments, bool hidden) override;
  QCoro::Task<QList<WindowInfo>> allWindows() override;
  QCoro::Task<qint64> currentWindowId() override;
  QCoro::Task<void> showWindow(qint64 id) override;
  QCoro::Task<void> closeWindow(qint64 id) override;
  QCoro::Task<QVariant> invokeMethod(qint64 windowId, QString method, QVariant arguments,
                                     std::optional<std::chrono::milliseconds> timeout) override;
  void setMethodHandler(WindowMethodHandler handler) override { handler_ = std::move(handler); }
  void prepareWindow(QString arguments) override;

  QString serverName() const;
  // The spare's process, 0 without one.
  qint64 spareProcessId() const;
  // The spare has proven its token and finished setting itself up.
  bool spareReady() const;
  // Child windows still running.
  int windowCount() const { return static_cast<int>(windows_.size()); }
  qint64 processIdOf(qint64 windowId) const;
  // Asks every window to close and waits until all have gone; those left after `limit` are
  // killed. The spare ends at once and is not replaced.
  QCoro::Task<void> closeAllWindows(std::chrono::milliseconds limit);

 Q_SIGNALS:
  // A window's process ended; `crashed` when a signal ended it, `exitCode` is then its number.
  void windowFinished(qint64 id, int exitCode, bool crashed);
  // A spare started, became ready or went.
  void spareChanged();

 private:
  struct Child;
  std::unique_ptr<Child> startChild(const Json& publicMembers, bool spare);
  Child* childWithId(qint64 id) const;
  void acceptConnection();
  void helloReceived(QLocalSocket* socket, WindowSocketLink* link, const QVariantMap& frame);
  void sendWelcome(Child& child);
  void childFinished(qint64 id, int exitCode, QProcess::ExitStatus status);
  void startSpare();
  void endSpare();
  bool spareUsable() const;

  Options options_;
  QLocalServer server_;
  qint64 nextId_ = 1;
  std::map<qint64, std::unique_ptr<Child>> windows_;
  WindowMethodHandler handler_;
  // The public members of the windows asked for last; null while no spare is wanted.
  QString spareMembers_;
  std::unique_ptr<Child> spare_;
  QTimer spareTimer_;
  int spareFailures_ = 0;
};

// A player window's facility: its link to the main window's socket.
class ChildMultiWindow : public MultiWindow {
  Q_OBJECT
 public:
  // Connects to the owner's socket, proves the token and answers the members that did not go
  // on the command line (a JSON object). Throws PlatformException when the owner refuses or is
  // gone.
  static QCoro::Task<std::pair<std::unique_ptr<ChildMultiWindow>, Json>> connect(QString serverName,
                                                                                 qint64 windowId,
                                                                                 QByteArray token);
  // The same in two steps, so that the window can set itself up meanwhile: create starts
  // connecting; join proves the token and waits, as long as the owner's socket stays open, until
  // the owner hands this window its members (a spare waits until it is taken).
  static std::unique_ptr<ChildMultiWindow> create(QString serverName, qint64 windowId);
  QCoro::Task<Json> join(QByteArray token);
  // Tells the owner that this window has set itself up.
  void reportReady();
  void reportStarted() override;

  ~ChildMultiWindow() override;

  QCoro::Task<qint64> createWindow(QString arguments, bool hidden) override;
  QCoro::Task<QList<WindowInfo>> allWindows() override;
  QCoro::Task<qint64> currentWindowId() override;
  QCoro::Task<void> showWindow(qint64 id) override;
  QCoro::Task<void> closeWindow(qint64 id) override;
  QCoro::Task<QVariant> invokeMethod(qint64 windowId, QString method, QVariant arguments,
                                     std::optional<std::chrono::milliseconds> timeout) override;
  void setMethodHandler(WindowMethodHandler handler) override;

  bool ownerConnected() const;
  // The owner's socket has closed (or failed to open): there is no main window to hand work to.
  bool ownerLost() const;
  // Shows this window; set by the entry (the runner's window).
  void setShowAction(std::function<void()> show) { show_ = std::move(show); }

 Q_SIGNALS:
  // The main window's socket closed: the main window has gone.
  void ownerGone();

 private:
  ChildMultiWindow(qint64 windowId, std::unique_ptr<QLocalSocket> socket);
  void showSelf();

  qint64 windowId_;
  std::unique_ptr<QLocalSocket> socket_;
  std::unique_ptr<WindowSocketLink> link_;
  std::function<void()> show_;
  bool shownReported_ = false;
  bool startedReported_ = false;
};

// The one-time token a player window reads from its standard input (one line).
QByteArray readWindowTokenFromStdin();

// Puts every thread of this process back on the normal scheduler with that nice value and the
// default I/O priority, as a spare window does once it is taken. False when the system refused
// part of it.
bool restoreWindowProcessPriority(int nice);
// The same for every thread of another process of this user (a spare window being taken).
bool restoreWindowProcessPriority(qint64 pid, int nice);

}  // namespace cdl::platform
