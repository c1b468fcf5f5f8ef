/*
 * Turns lines on standard input into playback. listenForShellPlayRequests creates a reader as a
 * child of the shell, but only when the environment variable is set; a socket notifier then wakes
 * the reader whenever input is ready, and each complete, non-blank line is played as a local file
 * path.
 */
#include "app/shell_play_requests.h"

#include <unistd.h>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include "app/app_shell.h"
#include "capabilities/playback/playback_launcher.h"
#include "core/async/detach.h"
#include "core/util/logging.h"

namespace cdl {

namespace {

// Reads whole lines from standard input without blocking the UI thread.
class ShellPlayRequestReader : public QObject {
 public:
  explicit ShellPlayRequestReader(AppShell* shell)
      : QObject(shell), shell_(shell), notifier_(STDIN_FILENO, QSocketNotifier::Read, this) {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { readSome(); });
  }

 private:
  void readSome() {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      notifier_.setEnabled(false);  // closed: nothing more will come
      return;
    }
    // Bytes wait here until their newline arrives, so a path cut in two by the 4096-byte chunk is
    // played once, whole. Decoding full lines also keeps a UTF-8 character split between two reads
    // intact.
    pending_.append(chunk, n);
    int end;
    while ((end = pending_.indexOf('\n')) >= 0) {
      const QString path = QString::fromUtf8(pending_.left(end)).trimmed();
      pending_.remove(0, end + 1);
      if (!path.isEmpty() && shell_) {
        CDL_INFO("shell") << "Play request from standard input";
        detach(shell_->playReference({kLocalMediaInstance, path}, QFileInfo(path).fileName()),
               QStringLiteral("play request"));
      }
    }
  }

  QPointer<AppShell> shell_;
  QSocketNotifier notifier_;
  QByteArray pending_;
};

}  // namespace

void listenForShellPlayRequests(AppShell* shell) {
  if (!shell || qEnvironmentVariableIsEmpty(kShellPlayRequestsVariable)) return;
  new ShellPlayRequestReader(shell);
}

}  // namespace cdl
