#pragma once

#include <QString>

namespace cdl::sources {

// User texts of the media-server and DLNA sources, in the current language.
enum class MediaText {
  ConnectionClosed,
  UnsafeAddress,
  RequestFailed,  // %1: the HTTP status
  RequestTimedOut,
  ArtworkTimedOut,
  ArtworkUnavailable,
  ImageTooLarge,
  AnswerTooLarge,
  NoRouteYet,
  SignInFailed,
  AddressRedirects,
  CannotConnect,
  SignInTimedOut,
  PlexSignInExpired,
  PlexUnreachable,
  EnterUsername,  // %1: the kind's label
  InvalidSignIn,
  ChooseMedia,
  NoPlayableVersion,
  ChooseVersionAgain,
  ArtworkNotOwned,
  MetadataNotOwned,
  IdentityMismatch,
  Untitled,
  NoPlayableFile,
  MultipleParts,
  PlexFileName,  // %1: the part's number, %2: its container
  ChooseFolder,
  NoPlayableAddress,
  NoContentDirectory,
  OtherHost,
  DlnaRequestFailed,  // %1: the HTTP status
  DlnaAnswerTooLarge,
  UnsafeXml,
};

QString mediaText(MediaText text);

}  // namespace cdl::sources
