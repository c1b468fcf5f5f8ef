#pragma once

#include <QString>

namespace cdl {

// User texts of the sidecar import and the choice of a local candidate.
enum class SidecarText {
  sourceChanged,
  cursorStuck,
  catalogTooLarge,
  reloadCandidates,
  invalidLocalCandidate,
};

// The text in the process's current text language.
QString sidecarText(SidecarText id);

}  // namespace cdl
