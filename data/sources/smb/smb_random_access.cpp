#include "data/sources/smb/smb_random_access.h"

#include <libsmbclient.h>

#include <unordered_map>

#include "core/async/worker.h"
#include "core/util/logging.h"

namespace cdl::sources {

// Everything here is touched on the worker thread only.
struct SmbRandomAccess::State {
  struct OpenFile {
    QString path;
    SMBCFILE* file = nullptr;
    int connection = 0;  // which connection of the access opened it
    // Read ahead of the reader: bytes from aheadOffset on, fetched with the ramp's suggestion.
    qint64 aheadOffset = 0;
    QByteArray ahead;
    bool atEnd = false;  // the last fetch came back short: nothing lies past ahead
  };

  SourceConfig config;
  QString secret;
  SmbAccessOptions options;
  std::unique_ptr<SmbAccess> access;
  std::unordered_map<quint64, OpenFile> files;
  quint64 nextId = 0;

  SmbAccess& live() {
    if (!access) access = std::make_unique<SmbAccess>(config, secret, options);
    return *access;
  }

  // The handle of a file on the current connection; after a reconnect the file is opened again
  // (handles of a dropped connection died with it).
  SMBCFILE* handle(OpenFile& open, SmbConnection& conn) {
    if (open.file && open.connection == access->connectionsOpened()) return open.file;
    open.file = conn.openForReading(open.path);
    open.connection = access->connectionsOpened();
    return open.file;
  }

  quint64 open(const QString& path) {
    const quint64 id = ++nextId;
    OpenFile& entry = files[id];
    entry.path = path;
    try {
      live().run([this, &entry](SmbConnection& conn) { return handle(entry, conn); }, true);
    } catch (...) {
      files.erase(id);
      throw;
    }
    return id;
  }

  // Up to length bytes at offset. A read the read-ahead does not cover fetches at least the
  // ramp's suggestion from the share, so sequential reads take fewer round trips as they go on.
  QByteArray read(quint64 id, qint64 offset, qint64 length, qint64 suggestion) {
    auto it = files.find(id);
    if (it == files.end()) throw std::logic_error("SMB file is closed");
    OpenFile& entry = it->second;
    const qint64 aheadEnd = entry.aheadOffset + entry.ahead.size();
    const bool covered = offset >= entry.aheadOffset &&
                         (offset + length <= aheadEnd || (entry.atEnd && offset <= aheadEnd));
    if (!covered) {
      const qint64 fetch = std::max(length, suggestion);
      CDL_DEBUG("smb").noquote().nospace() << "DIAG smb fetch " << offset << '+' << fetch;
      QByteArray buffer(qsizetype(fetch), Qt::Uninitialized);
      const qint64 got = live().run(
          [this, &entry, &buffer, offset, fetch](SmbConnection& conn) {
            return conn.readAt(handle(entry, conn), entry.path, offset, buffer.data(), fetch);
          },
          true);
      buffer.truncate(qsizetype(got));
      entry.aheadOffset = offset;
      entry.ahead = std::move(buffer);
      entry.atEnd = got < fetch;
    }
    return entry.ahead.mid(qsizetype(offset - entry.aheadOffset), qsizetype(length));
  }

  void close(quint64 id) {
    auto it = files.find(id);
    if (it == files.end()) return;
    OpenFile entry = it->second;
    files.erase(it);
    if (!entry.file || !access || entry.connection != access->connectionsOpened()) return;
    try {
      access->run(
          [&entry](SmbConnection& conn) {
            conn.closeFile(entry.file);
            return 0;
          },
          true);
    } catch (const std::exception&) {  // a handle that cannot be closed went with its connection
    }
  }

  void closeAll() {
    std::vector<quint64> ids;
    for (const auto& entry : files) ids.push_back(entry.first);
    for (quint64 id : ids) close(id);
    access.reset();
  }
};

namespace {

// A file of the share as the gateway sees it: positions and the ramp live here on the main
// thread, the SMB calls on the owner's worker.
class SmbRandomFile : public RandomAccessFile {
 public:
  SmbRandomFile(std::shared_ptr<SmbRandomAccess> owner, Worker* worker,
                std::shared_ptr<SmbRandomAccess::State>, quint64 id,
                std::shared_ptr<ReadRamp> ramp);
  ~SmbRandomFile() override;

  QCoro::Task<void> setPosition(qint64 position) override {
    if (position != position_ && readOnce_) ramp_->reset();
    position_ = position;
    co_return;
  }

  QCoro::Task<QByteArray> read(qint64 maxBytes) override;
  QCoro::Task<void> close() override;

 private:
  std::shared_ptr<SmbRandomAccess> owner_;
  Worker* worker_;
  std::shared_ptr<SmbRandomAccess::State> state_;
  quint64 id_;
  std::shared_ptr<ReadRamp> ramp_;
  qint64 position_ = 0;
  bool readOnce_ = false;
  bool closed_ = false;
};

SmbRandomFile::SmbRandomFile(std::shared_ptr<SmbRandomAccess> owner, Worker* worker,
                             std::shared_ptr<SmbRandomAccess::State> state, quint64 id,
                             std::shared_ptr<ReadRamp> ramp)
    : owner_(std::move(owner)),
      worker_(worker),
      state_(std::move(state)),
      id_(id),
      ramp_(std::move(ramp)) {}

SmbRandomFile::~SmbRandomFile() {
  if (!closed_) worker_->post([state = state_, id = id_] { state->close(id); });
}

QCoro::Task<QByteArray> SmbRandomFile::read(qint64 maxBytes) {
  if (closed_) throw std::logic_error("SMB file is closed");
  // Jobs are named std::functions. g++ 12: see docs/ARCHITECTURE.md
  const qint64 offset = position_;
  const qint64 length = maxBytes;
  std::shared_ptr<SmbRandomAccess::State> state = state_;
  const quint64 id = id_;
  CDL_DEBUG("smb").noquote().nospace() << "DIAG smb read " << offset << '+' << length;
  const qint64 suggestion = ramp_->suggestion();
  std::function<QByteArray()> job = [state, id, offset, length, suggestion] {
    return state->read(id, offset, length, suggestion);
  };
  QByteArray data = co_await worker_->call(std::move(job));
  position_ = offset + data.size();
  ramp_->add(data.size());
  readOnce_ = true;
  co_return data;
}

QCoro::Task<void> SmbRandomFile::close() {
  if (closed_) co_return;
  closed_ = true;
  std::shared_ptr<SmbRandomAccess::State> state = state_;
  const quint64 id = id_;
  try {
    std::function<void()> job = [state, id] { state->close(id); };
    co_await worker_->call(std::move(job));
  } catch (const std::exception&) {  // closing never fails towards the reader
  }
}

QCoro::Task<std::unique_ptr<RandomAccessFile>> openShared(std::shared_ptr<SmbRandomAccess> self,
                                                          QString path,
                                                          std::shared_ptr<ReadRamp> ramp) {
  co_return co_await self->open(std::move(path), std::move(ramp));
}

}  // namespace

std::shared_ptr<SmbRandomAccess> SmbRandomAccess::create(SourceConfig config, QString secret,
                                                         SmbAccessOptions options) {
  return std::shared_ptr<SmbRandomAccess>(
      new SmbRandomAccess(std::move(config), std::move(secret), options));
}

SmbRandomAccess::SmbRandomAccess(SourceConfig config, QString secret, SmbAccessOptions options)
    : state_(std::make_shared<State>()),
      worker_(std::make_unique<Worker>(QStringLiteral("smb-playback"))) {
  state_->config = std::move(config);
  state_->secret = std::move(secret);
  state_->options = options;
}

SmbRandomAccess::~SmbRandomAccess() {
  // The last reference to the state goes on the worker, where its connection lives.
  worker_->post([state = std::move(state_)] { state->closeAll(); });
  worker_->shutdown();
}

QCoro::Task<SmbFileInfo> SmbRandomAccess::lookup(QString path) {
  std::shared_ptr<State> state = state_;
  const QString at = path;
  std::function<SmbFileInfo()> job = [state, at] {
    return state->live().run([&at](SmbConnection& conn) { return conn.lookup(at); });
  };
  co_return co_await worker_->call(std::move(job));
}

QCoro::Task<std::unique_ptr<RandomAccessFile>> SmbRandomAccess::open(
    QString path, std::shared_ptr<ReadRamp> ramp) {
  std::shared_ptr<SmbRandomAccess> self = shared_from_this();
  std::shared_ptr<State> state = state_;
  const QString at = path;
  std::shared_ptr<ReadRamp> fileRamp = ramp;
  std::function<quint64()> job = [state, at] { return state->open(at); };
  const quint64 id = co_await worker_->call(std::move(job));
  co_return std::make_unique<SmbRandomFile>(self, worker_.get(), state, id, fileRamp);
}

StreamGateway::RandomAccessOpener SmbRandomAccess::opener(QString path) {
  return [self = shared_from_this(), path](std::shared_ptr<ReadRamp> ramp) {
    return openShared(self, path, std::move(ramp));
  };
}

}  // namespace cdl::sources
