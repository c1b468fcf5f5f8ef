#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the sync history page and of the detail page's watch-history action, in English,
// Simplified and Traditional Chinese.
enum class SyncHistoryText {
  Title,
  NoSharedRecords,
  // "{code}" stands for the failure code.
  SyncFailed,
  CurrentResumePoint,
  SyncNow,
  SharedArtwork,
  MarkWatched,
  MarkUnwatched,
  ClearProgress,
  ConfirmReplacement,
  ReplacementMessage,
  NoHistory,
  RestorePoint,
  RestoreMessage,
  Cancel,
  VersionConflict,
  NotSynced,
  EventStart,
  EventBackground,
  EventMarkWatched,
  EventMarkUnwatched,
  EventClear,
  EventRestoreBefore,
  EventRestore,
  EventPause,
  EventComplete,
  EventExit,
  EventSeekBefore,
  EventSaved,
  EventOther,
};

QString syncHistoryText(SyncHistoryText id, const QString& localeName);
// The text in the language of the root view above context.
QString syncHistoryText(const QWidget* context, SyncHistoryText id);
// "Sync could not finish (<code>). Cached data is retained." in the language above context.
QString syncHistoryFailureText(const QWidget* context, const QString& code);

}  // namespace cdl
