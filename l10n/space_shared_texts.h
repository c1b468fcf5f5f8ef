#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the shared resources and shared sources sections of the sharing and sync page and
// of their two editors, in English, Simplified and Traditional Chinese.
enum class SpaceSharedText {
  SearchResources,
  ResourcesTitle,
  NoRecords,
  ShowMore,
  MediaEditorTitle,
  DisplayTitle,
  Description,
  PosterPath,
  HideInAccount,
  Cancel,
  Save,
  SharedSources,
  RulesEditorTitle,
  ScanRoots,
  ScanExclusions,
  BadRulePath,
  BadPosterPath,
};

QString spaceSharedText(SpaceSharedText id, const QString& localeName);
// The text in the language of the root view above context.
QString spaceSharedText(const QWidget* context, SpaceSharedText id);

}  // namespace cdl
