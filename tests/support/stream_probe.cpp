/*
 * Checks a streaming address from the client side, with a plain HTTP request or a real mpv run,
 * and makes a small video to serve. Both clients wait in a local event loop with a time limit, so
 * a server living on the calling thread can answer meanwhile.
 */
#include "tests/support/stream_probe.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTimer>

#include "tests/support/test_support.h"

namespace cdl::test {

QByteArray httpGet(const QUrl& address, const QByteArray& range, int* status) {
  QNetworkAccessManager manager;
  QNetworkRequest request(address);
  if (!range.isEmpty()) request.setRawHeader("Range", range);
  QNetworkReply* reply = manager.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = reply->readAll();
  reply->deleteLater();
  return body;
}

bool makeSeekingVideo(const QString& path) {
  // Three seconds at 10 frames per second. ffmpeg puts the MP4 index after the media data by
  // default, so a player has to jump to the end and back.
  return runProgram(
             QStringLiteral("ffmpeg"),
             {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc=duration=3:size=160x120:rate=10", "-c:v", "mpeg4", "-f", "mp4", path}) == 0;
}

bool playsWithMpv(const QUrl& address, QByteArray* log) {
  // The gateway answers on this thread: wait in an event loop, not in waitForFinished().
  QProcess mpv;
  mpv.setProcessChannelMode(QProcess::MergedChannels);
  QEventLoop loop;
  QObject::connect(&mpv, &QProcess::finished, &loop, &QEventLoop::quit);
  // finished() is not emitted when mpv cannot be started, so the error signal has to end the wait
  // too.
  QObject::connect(&mpv, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  // Starting at 1 s forces a seek within the file, and five frames let mpv exit by itself. The
  // null outputs need neither screen nor sound card.
  mpv.start(QStringLiteral("mpv"),
            {"--no-config", "--vo=null", "--ao=null", "--start=1", "--frames=5",
             "--msg-level=all=v", address.toString(QUrl::FullyEncoded)});
  loop.exec();
  // Reached on the 60-second limit; the killed process then counts as a crash exit, so the result
  // is false.
  if (mpv.state() != QProcess::NotRunning) {
    mpv.kill();
    mpv.waitForFinished(3000);
  }
  const QByteArray out = mpv.readAll();
  if (log) *log = out;
  // A clean exit alone does not show that a picture was decoded, so the log must also name the
  // opened video output.
  return mpv.exitStatus() == QProcess::NormalExit && mpv.exitCode() == 0 &&
         out.contains("VO: [null]");
}

}  // namespace cdl::test
