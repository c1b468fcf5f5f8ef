#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the space setup, join and approve pages and of the recovery key dialogs, in English,
// Simplified and Traditional Chinese.
enum class SyncSpaceText {
  Failure,
  CreateFailure,
  PairingStartFailure,
  Cancel,
  SetupTitle,
  SetupIntro,
  Loading,
  CreateSpace,
  CreateDescription,
  JoinNewDevice,
  JoinDescription,
  RecoverWithKey,
  UseEmail,
  Creating,
  Preparing,
  JoinInstructionKeyOnly,
  JoinInstruction,
  PairingQr,
  SafetyCode,
  Validity,
  PairingLinkNote,
  NewCode,
  ConnectDevice,
  ApproveIntro,
  PairingCode,
  PairingCodePlaceholder,
  RecoveryKey,
  RecoveryIntro,
  NoRecoveryKey,
  CopyKey,
  KeyCopied,
  ReplaceKey,
  ReplaceMessage,
  SavedKey,
};

QString syncSpaceText(SyncSpaceText id, const QString& localeName);
// The text in the language of the root view above context.
QString syncSpaceText(const QWidget* context, SyncSpaceText id);

}  // namespace cdl
