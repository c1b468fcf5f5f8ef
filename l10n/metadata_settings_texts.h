#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the TMDB and scraped-metadata settings sections. Each has an English, a Simplified
// and a Traditional Chinese form (metadata_settings_texts.cpp).
enum class MetadataSettingsText {
  Cloud,
  LocalImport,
  InUse,
  NotInUse,
  ReadFailed,
  CloudDescription,
  LocalDescription,
  TokenRow,
  Saved,
  NotSet,
  EnableCloud,
  EnableLocal,
  ConfigureTmdb,
  ConfigureDescription,
  RemoveCredential,
  Cancel,
  Save,
  ScrapedMetadata,
  ScrapedItems,
  ItemsSuffix,  // " items"
  Calculating,
  StorageUsed,
  DatabasePrefix,    // "Database "
  ImageCachePrefix,  // " · Image cache "
  ImageCacheLimit,
  ImageCacheLimitDescription,
  ClearAll,
  ClearAllQuestion,
  ClearAllText,
  ClearFailed,
  ClearDone,
  PreferencesNotSaved,
};

QString metadataSettingsText(MetadataSettingsText id, const QString& localeName);
// The text in the language of the root view above context.
QString metadataSettingsText(const QWidget* context, MetadataSettingsText id);

}  // namespace cdl
