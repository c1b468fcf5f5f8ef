#pragma once

#include <QString>

namespace cdl {

// User texts that the library raises without a view context. Each thread has its own language
// ("en", "zh-Hans" or "zh-Hant"), English unless set on that thread; the writer thread takes the
// language of the thread that started it.
enum class LibraryText {
  newerVersion,
  explicitMigration,
  closing,
  invalidPaging,
  sourceIdentity,
  circularRelation,
  scanRunning,
  fileSourceMissing,
  fileSourceDisabled,
  scanningNotEnabled,
  sourceChanged,
  cursorStuck,
  scanIncomplete,
  scanAgain,
  enterName,
  statusNotScanned,
  statusScanning,
  statusComplete,
  statusFailed,
  statusInterrupted,
};

QString libraryText(LibraryText text);
void setLibraryTextLanguage(const QString& language);
QString libraryTextLanguage();

}  // namespace cdl
