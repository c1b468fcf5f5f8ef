#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the file-source rows, the scan scope page and the source file browser. Each has an
// English, a Simplified and a Traditional Chinese form (file_source_texts.cpp). Texts with "%1"
// take arguments through QString::arg.
enum class FileSourceText {
  // The controller's failures.
  FailureBind,
  FailureScan,
  // Rows.
  RootFolder,
  SourceSetupRequired,
  Disabled,
  MediaFilesFound,
  Scraping,
  ScrapingDone,
  WaitingForNetwork,  // all %1 items left wait for the network
  Rescan,
  BrowseFiles,
  Edit,
  Disable,
  Enable,
  Remove,
  NameTitle,
  Cancel,
  Save,
  DeleteTitle,
  DeleteText,
  NameField,
  RenameFailed,
  EnableFailed,
  RemoveFailed,
  // Scan scope page.
  ChooseScope,
  ScopeIntro,
  Retry,
  ParentFolder,
  LoadMore,
  AddToHome,
  ScanThisScope,
  BrowseFailed,
  // File browser.
  BackToParent,
  NoBrowsableMedia,
  LoadFailed,
  PlayFailed,
  // Stored scan statuses as shown.
  StatusNotScanned,
  StatusScanning,
  StatusComplete,
  StatusFailed,
  StatusInterrupted,
  ScanAgain,
};

QString fileSourceText(FileSourceText id, const QString& localeName);
// The text in the language of the root view above context.
QString fileSourceText(const QWidget* context, FileSourceText id);

}  // namespace cdl
