#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the metadata editor. Each has an English, a Simplified and a Traditional Chinese form
// (metadata_page_texts.cpp).
enum class MetadataPageText {
  // Stages.
  StageCompleted,
  StageUnmatched,
  StageAwaitingSelection,
  StageFailed,
  StageCancelled,
  StageWorking,
  StageNone,
  // Error codes.
  ErrorAuth,
  ErrorNetwork,
  ErrorPermission,
  ErrorRateLimited,
  ErrorConflict,
  ErrorIdentity,
  ErrorOther,
  // The page.
  Title,
  Cancel,
  ImportNearby,
  RefreshLinked,
  IdentifyHeading,
  IdentifyNote,
  NoToken,
  NoTokenDescription,
  TitleOrName,
  YearOptional,
  TmdbIdOptional,
  Movies,
  Series,
  SearchTmdb,
  ChooseWork,
  ConfirmMatch,
  ChooseSeasonEpisode,
  ConfirmNote,
  EditFields,
  EditTitle,
  OriginalTitle,
  Overview,
  SourceMissing,
  RestoreAutomatic,
  Save,
  InvalidYear,
  ChooseArtwork,
  ArtworkLocked,
  LoadMore,
  ClearArtworkCache,
  ResetMatch,
  ResetNote,
};

QString metadataPageText(MetadataPageText id, const QString& localeName);
// The text in the language of the root view above context.
QString metadataPageText(const QWidget* context, MetadataPageText id);

}  // namespace cdl
