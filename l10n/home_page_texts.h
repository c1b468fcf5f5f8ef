#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the home screen, in English, Simplified and Traditional Chinese.
enum class HomePageText {
  ContinueWatching,
  RecentlyAdded,
  Movies,
  TvShows,
  All,  // "All · " before the count
  NoMediaFound,
  NoFileSources,
  AddVideos,
  RootFolder,
  FindingVideos,  // before the count
  Found,          // after the count
  ScanInterrupted,
  NoVideosInScope,
  Retry,
  ChooseAnotherFolder,
  ScanFailedShort,
  ScanInterruptedShort,
};

QString homePageText(HomePageText id, const QString& localeName);
// The text in the language of the root view above context.
QString homePageText(const QWidget* context, HomePageText id);

}  // namespace cdl
