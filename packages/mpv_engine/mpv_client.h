#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

struct mpv_handle;
struct mpv_event;
struct mpv_node;
struct mpv_node_list;

namespace cdl::media {

class MpvError : public std::runtime_error {
 public:
  MpvError(int code, const QString& what);
  int code() const { return code_; }

 private:
  int code_;
};

// A node tree read from libmpv as QVariant: strings, flags, integers, doubles, lists, maps and
// byte arrays; other formats give an invalid QVariant.
QVariant fromMpvNode(const mpv_node& node);

// mpv_node trees built from QVariant: bool, int, double and lists keep their kind, anything else
// goes as its text. The builder keeps every buffer alive for one call.
class MpvNodeBuilder {
 public:
  MpvNodeBuilder();
  ~MpvNodeBuilder();
  MpvNodeBuilder(const MpvNodeBuilder&) = delete;
  MpvNodeBuilder& operator=(const MpvNodeBuilder&) = delete;

  mpv_node build(const QVariant& value);

 private:
  std::vector<std::unique_ptr<mpv_node_list>> lists_;
  std::vector<std::unique_ptr<mpv_node[]>> nodes_;
  std::vector<QByteArray> strings_;
};

// One libmpv player. Requests are asynchronous (a blocking call froze the UI thread): each gets a
// reply id and resolves when libmpv's reply event arrives. libmpv's wakeup callback queues one
// drain onto this object's thread, which dispatches the events as signals.
class MpvClient : public QObject {
  Q_OBJECT
 public:
  enum class Format { flag, number, text, node };
  struct Observed {
    const char* name;
    Format format;
  };

  using Options = QList<std::pair<const char*, QString>>;

  // Creates the handle; options may be set until start(). Throws MpvError.
  explicit MpvClient(QObject* parent = nullptr);
  // Creates the handle with `options` set; or takes the one startAhead made with the same
  // options, once that one is ready (each is taken once). Throws MpvError.
  explicit MpvClient(const Options& options, QObject* parent = nullptr);

  // Once libmpv is open, creates a handle with `options` set and starts it, on a pool thread, for
  // the process's first client made with them: mpv's own start is then off the way to the first
  // frame and off the UI thread. Once per process; the future finishes when the handle is ready
  // (or could not be made). A handle nobody took is destroyed when the application ends.
  static QFuture<void> startAhead(const Options& options);
  // The handle came started from startAhead: start() only observes.
  bool startedAhead() const { return startedAhead_; }
  // Destroys a handle that terminate() did not take, on this thread.
  ~MpvClient() override;

  // Before start(); a refused option is logged and skipped.
  void setOption(const char* name, const QString& value);
  // Starts the player (unless it came started), then observes `observed` and dispatches events.
  // Throws MpvError, and the handle is gone then.
  void start(const QList<Observed>& observed);

  // Null once terminated.
  mpv_handle* handle() const { return mpv_; }
  // Work on another thread that must end before the handle is destroyed (a render context
  // freed there): the destruction waits for it.
  void destroyAfter(std::shared_future<void> work);

  // Throw PlayerStateError once terminated, MpvError when libmpv refuses the request.
  QCoro::Task<QVariant> getProperty(QByteArray name);
  QCoro::Task<void> setProperty(QByteArray name, QVariant value);
  QCoro::Task<QVariant> command(QVariantList args);
  // A command that restarts playback (loadfile, seek): restarted() is pending from here until
  // libmpv reports playback going again after every such command it has answered.
  QCoro::Task<QVariant> restartingCommand(QVariantList args);
  // A restarting command is on its way (steps before it are running): restarted() is pending
  // until release, and after it until the command's restart if it was sent by then.
  void announceRestart();
  void releaseRestart();
  // Finished once playback has restarted, or will not (the file ended or failed, the player
  // stopped or went); finished at once when nothing restarts.
  QFuture<void> restarted() const;
  // Playback will not restart (the player was stopped): whatever waits for it goes on.
  void abandonRestart();

  // Stops dispatching at once, destroys the handle on the thread pool (it waits for the player's
  // threads), runs `then` there after it, and fails the requests still waiting.
  QCoro::Task<void> terminate(std::function<void()> then);

 signals:
  void propertyChanged(const QByteArray& name, const QVariant& value);
  // The loaded file ended with an error.
  void fileFailed();

 private:
  static void wakeup(void* context);
  bool startedAhead_ = false;
  void drainEvents();
  void handleEvent(mpv_event* event);
  std::shared_ptr<QPromise<QVariant>> expectReply(quint64* id);
  QCoro::Task<QVariant> sendCommand(QVariantList args, bool restarting);
  void pendRestart();
  // Settles the restart once no restarting command is announced or unanswered.
  void settleRestartIfDone();
  void settleRestart();

  mpv_handle* mpv_ = nullptr;
  std::atomic<bool> wakeupQueued_{false};
  QHash<quint64, std::shared_ptr<QPromise<QVariant>>> pending_;
  std::vector<std::shared_future<void>> destroyAfter_;
  quint64 nextReply_ = 1;
  // Restarting commands announced and not sent yet, those libmpv has not answered, and the wait
  // for the restart after them.
  int restartsAnnounced_ = 0;
  QSet<quint64> restartReplies_;
  std::shared_ptr<QPromise<void>> restart_;
};

}  // namespace cdl::media
