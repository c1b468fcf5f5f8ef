#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <chrono>
#include <memory>

#include "core/capabilities/plugin_exception.h"
#include "data/net/http_client.h"
#include "data/sources/common/remote_file_plugin.h"

namespace cdl::sources {

// The most one folder listing answer of a server may hold (WebDAV, S3 and FTP alike).
constexpr qint64 kMaxListingBytes = 16 * 1024 * 1024;
// How far the network layer reads a listing answer ahead of its parser (HttpClient::send).
constexpr qint64 kListingReadAhead = 256 * 1024;
// The most entries one folder listing may have (all pages together).
constexpr qsizetype kMaxListingEntries = 100'000;

// quotaExceeded naming the cap; the listing is not retried.
PluginException listingTooLarge();
// quotaExceeded naming the XML limits.
PluginException listingTooComplex();
// Appends file, or throws quotaExceeded naming kMaxListingEntries when out is full.
void appendListed(QList<RemoteFile>& out, RemoteFile file);

struct XmlAnswer {
  std::unique_ptr<XmlElement> document;  // null: not well-formed (or ended early)
  bool utf8 = true;                      // false: not strict UTF-8 (document is then null)
};

// Streams a listing answer (sent with kListingReadAhead) through parser as it arrives, the whole
// read within timeout: past kMaxListingBytes or the parser's limits the reply is aborted and the
// call fails.
QCoro::Task<XmlAnswer> readXmlAnswer(net::HttpReply* reply, XmlStreamParser* parser,
                                     std::chrono::milliseconds timeout, QString service);

}  // namespace cdl::sources
