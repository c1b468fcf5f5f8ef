#pragma once

#include <QString>

namespace cdl::sources {

// User texts raised by the file sources, in the process's current text language.
enum class FileText {
  NotThisSource,
  UnsupportedAttachment,
  DoesNotExist,
  OutsideFolder,
  OutsideScope,
  AttachmentTooLarge,
  OutsideSmbShare,
  ShareListUnreadable,
  ChooseFolder,
  ChooseFile,
  AttachmentNotFound,
  ConnectionClosed,
  OutsideRoot,
  CannotPlaySmb,
};

QString fileText(FileText text);

// The text of the current language among the three forms given (UTF-8); an empty Chinese form
// shows the English one. New texts go into a TextTable (core/l10n/text_table.h) instead.
QString localisedText(const char* en, const char* hans, const char* hant);

// One user text in its three forms, for the text tables of the sources.
struct TextRow {
  const char* en;
  const char* hans;
  const char* hant;
};
inline QString localisedText(const TextRow& row) {
  return localisedText(row.en, row.hans, row.hant);
}

}  // namespace cdl::sources
