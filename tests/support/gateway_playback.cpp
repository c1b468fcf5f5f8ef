/*
 * Makes a small video with ffmpeg and checks that a resolved stream address returns the right
 * bytes for a range and plays in mpv.
 */
#include "tests/support/gateway_playback.h"

#include <QFile>

#include "tests/support/event_loop_process.h"
#include "tests/support/test_support.h"

namespace cdl::test {

QByteArray makeTestClip(const QString& directory) {
  const QString clip = directory + QStringLiteral("/clip.mp4");
  // "+faststart" moves the index to the front, so a player need not fetch the end first. If no
  // clip can be opened afterwards, the result is empty.
  runProgram(QStringLiteral("ffmpeg"),
             {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc=duration=4:size=320x240:rate=25", "-c:v", "mpeg4", "-b:v", "1M", "-movflags",
              "+faststart", clip});
  QFile f(clip);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

QString checkPlaysLikeOriginal(const PlayableStream& stream, const QByteArray& original) {
  const QString address = QString::fromLatin1(stream.uri().toEncoded());
  const qint64 first = original.size() / 2;
  QByteArray body;
  QByteArray err;
  // Both ends of an HTTP range count: for 200000 bytes this asks for 100000-100999, exactly 1000
  // bytes. A server that ignores the range fails the comparison below.
  const QString range = QStringLiteral("%1-%2").arg(first).arg(first + 999);
  if (runProgramWithEvents(QStringLiteral("curl"), {"-s", "-f", "-r", range, address}, &body, &err,
                           30000) != 0)
    return QStringLiteral("curl failed: ") + QString::fromUtf8(err);
  if (body != original.mid(first, 1000)) return QStringLiteral("the range differs from the file");
  QByteArray out;
  const int exit = runProgramWithEvents(QStringLiteral("mpv"),
                                        {"--no-config", "--vo=null", "--ao=null", "--cache=no",
                                         "--start=2", "--end=3", "--msg-level=all=info", address},
                                        &out, &err, 60000);
  // The exit code alone is not enough; mpv must also report that it reached the end.
  if (exit != 0 || !out.contains("(End of file)"))
    return QStringLiteral("mpv: ") + QString::fromUtf8(out + err);
  return {};
}

}  // namespace cdl::test
