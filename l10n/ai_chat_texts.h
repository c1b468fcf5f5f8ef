#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the assistant's chat page and composer, in English, Simplified and Traditional
// Chinese.
enum class AiChatText {
  // Page.
  Ask,
  NewConversationButton,
  More,
  Conversations,
  ModelSettings,
  UntitledConversation,
  BackToLatest,
  ChatList,
  Retry,
  Close,
  EmptyHeadline,
  SuggestMovie,
  SuggestContinue,
  SuggestSciFi,
  // Composer.
  Placeholder,
  StartVoice,
  Send,
  StopGenerating,
  Cancel,
  StopAndTranscribe,
  TranscribeAndSend,
  PreparingMicrophone,
  Transcribing,
  NotConfigured,
  SendFailed,
  Replying,
  // Voice failures.
  VoiceUnsupported,
  VoiceNoInput,
  VoicePermission,
  VoiceAuthentication,
  VoiceRateLimited,
  VoiceTimeout,
  VoiceSettings,
  VoiceEmpty,
  VoiceTooLarge,
  VoiceRecording,
  VoiceTranscription,
  VoiceWaveform,
};

QString aiChatText(AiChatText id, const QString& localeName);
// The text in the language of the root view above context.
QString aiChatText(const QWidget* context, AiChatText id);
// The voice failure text of a code; unknown codes take the transcription failure's.
QString aiVoiceFailureText(const QWidget* context, const QString& code);

}  // namespace cdl
