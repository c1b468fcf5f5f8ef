#pragma once

#include <QString>

namespace cdl {

// User texts that the library raises without a view context, in the process's current text
// language (core/l10n/text_language.h), on whichever thread raises them.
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

}  // namespace cdl
