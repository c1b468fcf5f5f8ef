#pragma once

#include <QCoroTask>
#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class QWidget;

namespace cdl {

// A picked media file: its URI and the file name the dialog reported.
struct LocalMedia {
  QUrl uri;
  QString name;
};

// One type group of a file dialog; no extensions means no restriction.
struct FileTypeGroup {
  QString label;
  QStringList extensions;
  QStringList mimeTypes;
  QStringList uniformTypeIdentifiers;  // for platforms that filter by them
};

// The groups of the media picker ("Video and audio", "All files") and of the subtitle picker
// ("Subtitles", "*"), in the order the dialogs offer them.
QList<FileTypeGroup> localMediaTypeGroups();
QList<FileTypeGroup> subtitleTypeGroups();
// A dialog name filter: "Label (*.a *.b)", or "Label (*)" for a group without extensions.
QString nameFilterFor(const FileTypeGroup& group);

// The URI of a path a dialog gave: "content://" addresses are kept as they are; anything else
// is a file URI, with drive and UNC paths read by Windows rules on every system.
QUrl uriForPickedPath(const QString& path);

// Opens a dialog its caller has set up (window-modal), awaits it and gives its first selected
// path; none when it was cancelled, closed with nothing or destroyed meanwhile. Deletes it.
QCoro::Task<std::optional<QString>> chosenDialogPath(QPointer<QFileDialog> dialog);

// The platform's open dialog for a local media file, opened window-modal over parent and
// awaited; none when the user cancels.
QCoro::Task<std::optional<LocalMedia>> pickLocalMedia(QWidget* parent = nullptr);
// The same for a subtitle file; gives its URI.
QCoro::Task<std::optional<QUrl>> pickSubtitleFile(QWidget* parent = nullptr);

}  // namespace cdl
