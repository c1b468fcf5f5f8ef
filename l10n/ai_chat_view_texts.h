#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the assistant's chat views (tool labels, message and activity views, tool cards), in
// English, Simplified and Traditional Chinese. "{tool}", "{n}" are filled by the caller.
enum class AiChatViewText {
  // Activity line.
  ActivityPreparing,
  ActivityThinking,
  ActivityReplying,
  ActivityTool,
  ActivityConfirm,
  ActivityOther,
  Step,
  // Card step text.
  StepPreparing,
  StepRunning,
  StepWaiting,
  StepFailed,
  StepCancelled,
  // Reasoning header.
  ReasoningActive,
  ReasoningDone,
  ReasoningUnderSecond,
  ReasoningSeconds,
  ReasoningMinute,
  ReasoningMinutes,
  // Card captions and link.
  ToolInput,
  ToolOutput,
  ShowAll,
  // Failure texts.
  FailureConfiguration,
  FailureCloudUnreachable,
  UseLocalImport,
  FailureCancelled,
  FailureInterrupted,
  FailureAuthentication,
  FailureRateLimited,
  FailureProtocol,
  FailureTextToolCall,
  FailureTimeout,
  FailureBudget,
  FailureOther,
  // Message views.
  MessageReplying,
  Copy,
  RemoteImage,
  OpenLinkTitle,
  OpenLink,
  Cancel,
  LinkCannotOpen,
  Retry,
  // Tool card.
  ToolResult,
  Media,
  Play,
  SourcesUnavailable,
  TaskSubmitted,
  HdrNotice,
  Bytes,
  MoreResults,
  ToolNotComplete,
  Approve,
  ConfirmChange,
  ActionUnavailable,
  ConfirmSaveFile,
  ConfirmSaveDownload,
  ConfirmUpload,
  UploadWholeMedia,
  UploadPlainHttp,
  UploadNotAuthorized,
};

QString aiChatViewText(AiChatViewText id, const QString& localeName);
// The text in the language of the root view above context (the process-wide one without).
QString aiChatViewText(const QWidget* context, AiChatViewText id);
// The locale name of the root view above context: "en", "zh", "zh_Hans" or "zh_Hant".
QString aiChatLocaleName(const QWidget* context);

// The readable title of a registered tool name; empty when the name is not in the table.
QString aiToolTitleText(const QString& toolName, const QString& localeName);
// The label of a task status or stage word; the word itself when the table has none.
QString aiTaskStatusText(const QString& status, const QString& localeName);
QString aiTaskStageText(const QString& stage, const QString& localeName);

}  // namespace cdl
