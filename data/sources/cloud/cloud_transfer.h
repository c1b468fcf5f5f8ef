#pragma once

#include <QCoroTask>
#include <functional>
#include <optional>

#include "data/net/http_client.h"
#include "data/sources/cloud/cloud_texts.h"

namespace cdl::sources {

// Awaits a request or a body read of a drive's or sign-in's service: a timeout or a transport
// failure becomes the retryable networkUnavailable error, after `beforeFailing` has run.
template <typename T>
QCoro::Task<T> awaitCloudTransfer(QCoro::Task<T> transfer,
                                  std::function<void()> beforeFailing = {}) {
  std::optional<T> result;
  std::optional<CloudText> transport;
  try {
    result = co_await std::move(transfer);
  } catch (const net::HttpTimeout&) {
    transport = CloudText::TimedOut;
  } catch (const net::HttpTransportError&) {
    transport = CloudText::CannotReach;
  }
  if (transport) {
    if (beforeFailing) beforeFailing();
    cloudFail(ErrorCode::networkUnavailable, *transport, true);
  }
  co_return std::move(*result);
}

}  // namespace cdl::sources
