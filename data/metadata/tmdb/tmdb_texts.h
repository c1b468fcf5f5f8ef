#pragma once

#include <QString>

namespace cdl {

// User texts of the TMDB transport and provider, in the process's current text language.
enum class TmdbText {
  NoToken,
  Cancelled,
  AuthenticationFailed,
  NotFound,
  RequestFailed,
  RateLimited,
  TemporarilyUnavailable,
  TooLarge,
  InvalidFormat,
  CannotConnect,
  NoAttachments,
  InvalidReference,
  IdentifySeriesFirst,
  DetailsNeedReference,
  InvalidIdentity,
};

QString tmdbText(TmdbText text);

}  // namespace cdl
