/*
 * Turns a file dialog into an awaitable call that ends in a URI. Each picker builds its type
 * groups, renders them as name filters and has a dialog made for them; the dialog is opened
 * without blocking and awaited until it finishes, and the chosen path is then converted to a URL.
 * Cancelling, an empty choice or a dialog destroyed meanwhile all come out as nullopt, which the
 * pickers pass on. No state is kept between calls.
 */
#include "ui/files/local_file_pickers.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "l10n/app_localizations.h"

namespace cdl {

namespace {

// Bare extensions, without dot or star: nameFilterFor() puts "*." before each one.
const QStringList kMediaExtensions{"mp4",  "mkv", "mov", "avi", "webm", "m4v", "mp3",
                                   "flac", "wav", "m4a", "dsm", "aax",  "uni", "dsp",
                                   "hps",  "ymf", "nmf", "sid", "ts"};
const QStringList kSubtitleExtensions{"srt", "ass", "ssa", "vtt", "sub", "idx", "smi", "txt"};

// The one picked path, or none when the dialog was cancelled or closed with nothing.
QCoro::Task<std::optional<QString>> runOpenDialog(QWidget* parent, QStringList filters) {
  // Parented to the caller's widget, so the dialog can die with it while the coroutine is
  // suspended; the QPointer then reads null instead of dangling.
  QPointer<QFileDialog> dialog = new QFileDialog(parent);
  dialog->setObjectName(QStringLiteral("local-file-dialog"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilters(filters);
  QCoro::Task<std::optional<QString>> choosing = chosenDialogPath(dialog);
  std::optional<QString> path = co_await std::move(choosing);  // g++ 12: see docs/ARCHITECTURE.md
  co_return path;
}

QStringList filtersOf(const QList<FileTypeGroup>& groups) {
  QStringList filters;
  for (const FileTypeGroup& group : groups) filters << nameFilterFor(group);
  return filters;
}

}  // namespace

QCoro::Task<std::optional<QString>> chosenDialogPath(QPointer<QFileDialog> dialog) {
  QPointer<QFileDialog> shown = dialog;
  if (!shown) co_return std::nullopt;
  // open() returns at once and leaves the event loop running, so the result has to come from the
  // finished signal awaited below.
  shown->open();
  // g++ 12: see docs/ARCHITECTURE.md
  auto finished = qCoro(shown.data(), &QFileDialog::finished);
  const int result = co_await std::move(finished);
  // Anything may have happened during the wait, including the destruction of the dialog, so the
  // pointer is tested again before it is used.
  if (!shown) co_return std::nullopt;
  const QStringList files = shown->selectedFiles();
  // Deferred deletion, because the coroutine may be resuming from within the dialog's own finished
  // signal. The selection has been copied by then.
  shown->deleteLater();
  if (result != QDialog::Accepted || files.isEmpty() || files.first().isEmpty())
    co_return std::nullopt;
  std::optional<QString> path = files.first();
  co_return path;
}

QList<FileTypeGroup> localMediaTypeGroups() {
  const AppLocalizations& t = AppLocalizations::of(nullptr);
  return {
      {t.pickerVideoAndAudio(),
       kMediaExtensions,
       {QStringLiteral("video/*"), QStringLiteral("audio/*")},
       {QStringLiteral("public.movie"), QStringLiteral("public.audio")}},
      {t.pickerAllFiles(), {}, {}, {}},
  };
}

// The second label is itself "*", so the dialog shows that filter as "* (*)".
QList<FileTypeGroup> subtitleTypeGroups() {
  return {
      {QStringLiteral("Subtitles"), kSubtitleExtensions, {}, {QStringLiteral("public.data")}},
      {QStringLiteral("*"), {}, {}, {}},
  };
}

// For the label "Subtitles" with srt and ass this gives "Subtitles (*.srt *.ass)".
QString nameFilterFor(const FileTypeGroup& group) {
  if (group.extensions.isEmpty()) return group.label + QStringLiteral(" (*)");
  QStringList patterns;
  for (const QString& extension : group.extensions) patterns << QStringLiteral("*.") + extension;
  return QStringLiteral("%1 (%2)").arg(group.label, patterns.join(QLatin1Char(' ')));
}

QUrl uriForPickedPath(const QString& path) {
  if (path.startsWith(QLatin1String("content://"))) return QUrl(path);
  // A separator must follow the colon: "C:\a" and "d:/a" match, while "C:a" does not and falls
  // through to the last return.
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
  if (drive.match(path).hasMatch()) {
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setPath(QLatin1Char('/') + slashed);
    return url;
  }
  if (path.startsWith(QLatin1String("\\\\"))) {
    // \\server\share\file: the server is the host.
    QString slashed = path.mid(2);
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // For "\\nas\share\film.mkv" the text is now "nas/share/film.mkv" and cut is 3: the host is
    // "nas" and the path "/share/film.mkv". With a server name alone cut is -1, so the whole text
    // is the host and the path is "/".
    const qsizetype cut = slashed.indexOf(QLatin1Char('/'));
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setHost(cut < 0 ? slashed : slashed.left(cut));
    url.setPath(cut < 0 ? QStringLiteral("/") : slashed.mid(cut));
    return url;
  }
  return QUrl::fromLocalFile(path);
}

QCoro::Task<std::optional<LocalMedia>> pickLocalMedia(QWidget* parent) {
  QStringList filters = filtersOf(localMediaTypeGroups());
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<std::optional<QString>> picking = runOpenDialog(parent, std::move(filters));
  const std::optional<QString> path = co_await std::move(picking);
  if (!path) co_return std::nullopt;
  // The name is taken from the path rather than the URI, so it stays free of percent escapes.
  co_return LocalMedia{uriForPickedPath(*path), QFileInfo(*path).fileName()};
}

QCoro::Task<std::optional<QUrl>> pickSubtitleFile(QWidget* parent) {
  QStringList filters = filtersOf(subtitleTypeGroups());
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<std::optional<QString>> picking = runOpenDialog(parent, std::move(filters));
  const std::optional<QString> path = co_await std::move(picking);
  if (!path) co_return std::nullopt;
  co_return uriForPickedPath(*path);
}

}  // namespace cdl
