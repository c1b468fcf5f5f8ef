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
  ListingTooLarge,        // %1: the cap in MiB
  ListingTooComplex,      // %1: the nesting depth, %2: the item count
  ListingTooLong,         // %1: pages, %2: seconds
  ListingTooManyEntries,  // %1: the entry count
};

QString fileText(FileText text);

}  // namespace cdl::sources
