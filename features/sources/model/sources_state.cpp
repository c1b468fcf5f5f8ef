/*
 * Builds the next page state from a copy of the current one, moving in just the fields that a
 * change names.
 */
#include "features/sources/model/sources_state.h"

namespace cdl {

SourcesState SourcesState::copyWith(Changes changes) const {
  SourcesState next = *this;
  if (changes.busy) next.busy = *changes.busy;
  // The outer optional says whether to change the field; when it holds an empty inner one, the
  // failure is cleared.
  if (changes.failure) next.failure = *changes.failure;
  if (changes.expanded) next.expanded = std::move(*changes.expanded);
  if (changes.browsing) next.browsing = std::move(*changes.browsing);
  if (changes.path) next.path = std::move(*changes.path);
  if (changes.entries) next.entries = std::move(*changes.entries);
  if (changes.nextOffset) next.nextOffset = *changes.nextOffset;
  return next;
}

}  // namespace cdl
