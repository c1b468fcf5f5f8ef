#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "core/capabilities/contract_types.h"
#include "data/net/http_client.h"

namespace cdl::sources {

// How the network sources hand a file to the loopback stream gateway. The gateway's owner sets
// these once; until then opening such a file fails with "unsupported".

// Proxying an upstream HTTP resource (WebDAV): the address, headers for every upstream request,
// the stream's name, and the client to fetch with (null: the gateway's own).
using HttpGatewayServe = std::function<QCoro::Task<std::shared_ptr<PlayableStream>>(
    QUrl address, net::HttpHeaders headers, QString name, std::shared_ptr<net::HttpClient> client)>;
// Serving a file of known size with ranges from a reader of (first, last inclusive) that gives
// the bytes from `first` on (FTP).
using RangeReader = std::function<std::shared_ptr<SourceByteStream>(qint64 first, qint64 last)>;
using RangedGatewayServe =
    std::function<QCoro::Task<std::shared_ptr<PlayableStream>>(QString name, qint64 size, RangeReader reader)>;

struct GatewayServing {
  HttpGatewayServe http;
  RangedGatewayServe ranged;
};
GatewayServing& gatewayServing();

}  // namespace cdl::sources
