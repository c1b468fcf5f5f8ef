/*
 * Keeps one flag, maximised or not, in a small JSON file. Reading turns every problem into false,
 * and writing first reads the stored value so that an unchanged state costs no write.
 */
#include "runner/window_placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "core/util/logging.h"
#include "data/storage/app_directories.h"

namespace cdl::runner {

WindowPlacement::WindowPlacement(QString directory)
    : file_(directory.isEmpty() ? QString() : QDir(directory).filePath("window_state.json")) {}

WindowPlacement WindowPlacement::forMainWindow() {
  try {
    return WindowPlacement(platformSupportDirectory());
  } catch (const AppDirectoryError&) {
    return WindowPlacement(QString());
  }
}

bool WindowPlacement::maximized() const {
  if (file_.isEmpty()) return false;
  QFile file(file_);
  // A small record: anything larger is not ours.
  if (!file.open(QIODevice::ReadOnly) || file.size() > 4096) return false;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  return doc.isObject() && doc.object().value(QStringLiteral("maximized")).toBool(false);
}

void WindowPlacement::setMaximized(bool maximized) {
  // With no file yet maximized() reads false, so setMaximized(false) writes nothing and the first
  // record comes with the first true.
  if (file_.isEmpty() || maximized == this->maximized()) return;
  QDir().mkpath(QFileInfo(file_).absolutePath());
  // QSaveFile replaces the old record only in commit(), so a failed write leaves the previous
  // state readable.
  QSaveFile file(file_);
  const QByteArray bytes =
      QJsonDocument(QJsonObject{{QStringLiteral("maximized"), maximized}}).toJson();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    CDL_WARN("window") << "The window's state was not kept:" << file.errorString();
}

}  // namespace cdl::runner
