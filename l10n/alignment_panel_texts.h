#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the player's subtitle alignment panel, in English, Simplified and Traditional
// Chinese (alignment_panel_texts.cpp).
enum class AlignmentPanelText {
  Title,
  Collapse,
  TabReference,
  TabManual,
  TabHistory,
  Cancel,
  ReturnToOriginal,
  StartAlignment,
  ApplyCopy,
  OriginalRetained,
  CurrentSubtitle,
  ChooseSource,
  LoadFile,
  Reading,
  Matching,
  ChooseReferenceNote,
  Applied,
  Previewing,
  Ready,
  MoreEvidence,
  MatchedDialogue,
  HeldOutP95,
  TimelineOffset,
  TimelineScale,
  InvalidCues,
  Unsafe,
  SourceChanged,
  Preview,
  PreviewAnchor,
  MetricsNote,
  Retry,
  ChooseReference,
  UseSaved,
  ReadFailed,
  ChooseFiles,
  InsufficientEvidence,
  ApplyFailed,
  ManualNote,
  ResetOffset,
  HistoryNote,
  HistoryEmpty,
  ManualOffsetEntry,
};

QString alignmentPanelText(AlignmentPanelText id, const QString& localeName);
// In the language of the widget's localisation.
QString alignmentPanelText(const QWidget* context, AlignmentPanelText id);

}  // namespace cdl
