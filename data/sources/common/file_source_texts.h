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

}  // namespace cdl::sources
