#pragma once

#include <QString>
#include <exception>

#include "core/util/logging.h"
#include "data/diagnostics/diagnostics.h"

namespace cdl::player {

// A failure's text for the page's log, its addresses redacted: engine texts may quote a stream
// address with its token.
inline QString pageErrorText(std::exception_ptr error) {
  return redactAddresses(exceptionText(error));
}

}  // namespace cdl::player
