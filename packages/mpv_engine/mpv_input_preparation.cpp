#include "packages/mpv_engine/mpv_input_preparation.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

namespace cdl::media {

QString inputExtension(const QUrl& uri) {
  const QStringList segments = uri.path(QUrl::FullyDecoded).split('/', Qt::SkipEmptyParts);
  if (segments.isEmpty()) return {};
  const QString& last = segments.last();
  const qsizetype dot = last.lastIndexOf('.');
  if (dot <= 0) return {};
  return last.mid(dot + 1).toLower();
}

namespace {

bool isBlank(QChar c) { return c.isSpace() || c == QChar(0xFEFF); }

QString trimBlanks(const QString& s) {
  qsizetype a = 0;
  qsizetype b = s.size();
  while (a < b && isBlank(s[a])) ++a;
  while (b > a && isBlank(s[b - 1])) --b;
  return s.mid(a, b - a);
}

std::optional<QUrl> resolveLine(const QString& line, const QUrl& pointer) {
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]+:"));
  if (scheme.match(line).hasMatch()) {
    const QUrl url(line);
    if (url.isValid() && url.scheme().size() >= 2) return url;
  }
  // A local path; pointer files are often written on Windows.
  QString path = line;
  path.replace('\\', '/');
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
  const bool absolute = path.startsWith('/') || drive.match(path).hasMatch();
  if (absolute) return QUrl::fromLocalFile(drive.match(path).hasMatch() ? "/" + path : path);
  if (!pointer.isLocalFile()) return QUrl::fromLocalFile(path);
  const QString base = QFileInfo(pointer.toLocalFile()).absolutePath();
  return QUrl::fromLocalFile(QDir::cleanPath(base + '/' + path));
}

}  // namespace

std::optional<QUrl> resolveStrmContent(const QString& text, const QUrl& pointer) {
  for (QString line : text.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    line = trimBlanks(line);
    if (line.isEmpty() || line.startsWith('#')) continue;
    return resolveLine(line, pointer);
  }
  return std::nullopt;
}

std::optional<QUrl> resolveAsxContent(const QString& text, const QUrl& pointer) {
  static const QRegularExpression ref(
      QStringLiteral("<ref\\b[^>]*\\bhref\\s*=\\s*(?:\"([^\"]+)\"|'([^']+)')"),
      QRegularExpression::CaseInsensitiveOption);
  const auto m = ref.match(text);
  if (!m.hasMatch()) return std::nullopt;
  QString value = trimBlanks(m.capturedLength(1) > 0 ? m.captured(1) : m.captured(2));
  if (value.isEmpty()) return std::nullopt;
  value.replace(QLatin1String("&amp;"), QLatin1String("&"))
      .replace(QLatin1String("&lt;"), QLatin1String("<"))
      .replace(QLatin1String("&gt;"), QLatin1String(">"))
      .replace(QLatin1String("&quot;"), QLatin1String("\""))
      .replace(QLatin1String("&apos;"), QLatin1String("'"));
  return resolveLine(value, pointer);
}

std::optional<QString> detectIsoScheme(const QByteArray& head) {
  auto ascii = [&](const char* marker) { return head.contains(QByteArray(marker)); };
  auto utf16 = [&](const char* marker) {
    QByteArray le;
    QByteArray be;
    for (const char* p = marker; *p; ++p) {
      le.append(*p).append('\0');
      be.append('\0').append(*p);
    }
    return head.contains(le) || head.contains(be);
  };
  if (ascii("BDMV") || utf16("BDMV") || ascii("INDX0200") || ascii("INDX0100")) return QStringLiteral("bluray");
  if (ascii("VIDEO_TS") || utf16("VIDEO_TS") || ascii("DVDVIDEO-VMG")) return QStringLiteral("dvd");
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> detectLocalIsoScheme(QUrl fileUri) {
  const QString path = fileUri.toLocalFile();
  QFuture<QByteArray> read = QtConcurrent::run([path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.read(std::min<qint64>(file.size(), 2 * 1024 * 1024));
  });
  const QByteArray head = co_await read;
  if (head.isEmpty()) co_return std::nullopt;
  co_return detectIsoScheme(head);
}

QString resolveIfoDirectory(const QString& ifoPath) {
  const QString folder = QFileInfo(ifoPath).absolutePath();
  const QStringList parts = folder.split('/', Qt::SkipEmptyParts);
  if (!parts.isEmpty() && parts.last().compare(QLatin1String("video_ts"), Qt::CaseInsensitive) == 0) {
    return QFileInfo(folder).absolutePath();
  }
  return folder;
}

QStringList discoverSplitParts(const QString& firstPart) {
  if (!firstPart.toLower().endsWith(QLatin1String(".001")) || !QFileInfo(firstPart).isFile()) return {};
  const QString base = firstPart.left(firstPart.size() - 4);
  QStringList parts{firstPart};
  for (int n = 2; n <= 999; ++n) {
    const QString next = base + '.' + QStringLiteral("%1").arg(n, 3, 10, QChar('0'));
    if (!QFileInfo(next).isFile()) break;
    parts << next;
  }
  if (parts.size() < 2) return {};
  return parts;
}

}  // namespace cdl::media
