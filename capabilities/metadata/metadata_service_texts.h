#pragma once

#include <QString>

namespace cdl {

// User texts of the metadata service's operations (jobs, online identification, sidecar import).
enum class MetadataServiceText {
  queryExpired,
  tmdbSettingsChanged,
  searchAgain,
  chooseSeasonEpisode,
  candidateNotInQuery,
  detailIdentityMismatch,
  seasonMissing,
  chooseSeriesFirst,
  confirmMatchFirst,
  serverSourceMissing,
  sourceConfigurationChanged,
  pagingStalled,
  catalogTooLarge,
  reloadCandidates,
  invalidLocalCandidate,
};

// The text in the process's current text language.
QString metadataServiceText(MetadataServiceText id);

}  // namespace cdl
