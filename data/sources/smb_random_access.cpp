/*
 * Creates shared SmbRandomAccess objects through a factory. Both lookup and open end in
 * std::logic_error, and the co_return after each throw makes them coroutines, so the exception is
 * kept in the task and surfaces at co_await; opener returns an empty function.
 */
#include "data/sources/smb_random_access.h"

#include <stdexcept>

#include "core/async/worker.h"

namespace cdl::sources {

struct SmbRandomAccess::State {};

std::shared_ptr<SmbRandomAccess> SmbRandomAccess::create(SourceConfig config, QString secret, SmbAccessOptions options) {
  return std::shared_ptr<SmbRandomAccess>(new SmbRandomAccess(std::move(config), std::move(secret), options));
}
SmbRandomAccess::SmbRandomAccess(SourceConfig, QString, SmbAccessOptions) {}
SmbRandomAccess::~SmbRandomAccess() = default;
QCoro::Task<SmbFileInfo> SmbRandomAccess::lookup(QString) {
  throw std::logic_error("not yet");
  co_return SmbFileInfo{};
}
QCoro::Task<std::unique_ptr<RandomAccessFile>> SmbRandomAccess::open(QString, std::shared_ptr<ReadRamp>) {
  throw std::logic_error("not yet");
  co_return {};
}
StreamGateway::RandomAccessOpener SmbRandomAccess::opener(QString) { return {}; }

}  // namespace cdl::sources
