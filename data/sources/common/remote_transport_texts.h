#pragma once

#include <QString>

namespace cdl::sources {

// User texts of the remote path transport, in the current language.
enum class TransportText {
  LanUnavailable,
  IdentityMismatch,
  OutsideService,
  AdmissionTimedOut,
};

QString transportText(TransportText text);

}  // namespace cdl::sources
