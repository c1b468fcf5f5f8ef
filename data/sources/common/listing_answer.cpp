#include "data/sources/common/listing_answer.h"

#include <QStringDecoder>

#include "data/sources/common/file_source_texts.h"

namespace cdl::sources {
namespace {
constexpr qint64 kParseStep = 256 * 1024;
}  // namespace
PluginException listingTooLarge() {
  return PluginException(ErrorCode::quotaExceeded,
                         fileText(FileText::ListingTooLarge).arg(kMaxListingBytes >> 20), false);
}

PluginException listingTooComplex() {
  return PluginException(ErrorCode::quotaExceeded,
                         fileText(FileText::ListingTooComplex)
                             .arg(XmlStreamParser::kMaxDepth)
                             .arg(XmlStreamParser::kMaxElements),
                         false);
}

void appendListed(QList<RemoteFile>& out, RemoteFile file) {
  if (out.size() >= kMaxListingEntries)
    throw PluginException(ErrorCode::quotaExceeded,
                          fileText(FileText::ListingTooManyEntries).arg(kMaxListingEntries), false);
  out.append(std::move(file));
}

QCoro::Task<XmlAnswer> readXmlAnswer(net::HttpReply* reply, XmlStreamParser* parser,
                                     std::chrono::milliseconds timeout, QString service) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The read buffer holds the server back while the parser works; should it not hold, the reply
  // is cut as soon as the cap has arrived, read or not.
  reply->limitBody(kMaxListingBytes);
  QStringDecoder strict(QStringDecoder::Utf8);
  qint64 total = 0;
  XmlAnswer answer;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reply->abort();
      throw net::HttpTimeout(service);
    }
    // Small steps keep the event loop turning, so the cap is seen soon after it arrives.
    auto reading = reply->next(left, kParseStep);
    std::optional<QByteArray> piece;
    bool tooLarge = false;
    try {
      piece = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const net::HttpBodyTooLarge&) {
      tooLarge = true;
    }
    if (tooLarge) throw listingTooLarge();
    if (!piece) break;
    total += piece->size();
    if (total > kMaxListingBytes) {
      reply->abort();
      throw listingTooLarge();
    }
    (void)strict.decode(*piece);  // checked only: the parser reads the bytes themselves
    if (strict.hasError()) {
      reply->abort();
      answer.utf8 = false;
      co_return answer;
    }
    bool parsed = false;
    try {
      parsed = parser->addData(*piece);  // its taker may refuse more entries
    } catch (...) {
      reply->abort();
      throw;
    }
    if (!parsed) {
      reply->abort();
      if (parser->failure() != XmlStreamParser::Failure::malformed) throw listingTooComplex();
      co_return answer;
    }
  }
  (void)strict.decode(QByteArray());
  if (strict.hasError()) {
    answer.utf8 = false;
    co_return answer;
  }
  answer.document = parser->finish();
  co_return answer;
}

}  // namespace cdl::sources
