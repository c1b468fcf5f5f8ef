#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the web playback settings page, in English, Simplified and Traditional Chinese.
enum class WebPlaybackText {
  Title,
  SectionDescription,
  Enable,
  ServiceOff,
  ServiceOn,
  NetworkInterface,
  NoInterface,
  Retry,
  BrowserAddress,
  Copy,
  OpenBrowser,
  AddressCopied,
  Failure,
  ConnectDevice,
  ConnectDescription,
  PairingCode,
  CodeExpired,
  NewPairingCode,
  SharedFolders,
  SharedDescription,
  NoFolders,
  NowWatching,
  WatchingDescription,
  NobodyWatching,
  DirectPlay,
  EndSession,
};

QString webPlaybackText(WebPlaybackText id, const QString& localeName);
// The text in the language of the root view above context.
QString webPlaybackText(const QWidget* context, WebPlaybackText id);

}  // namespace cdl
