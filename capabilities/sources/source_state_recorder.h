#pragma once

#include "data/sources/source_state_store.h"

#include <QHash>
#include <QString>
#include <optional>

namespace cdl {

// Where a source manager records the desired and applied state of its instances: the library's
// source state table when the library service hands one over, else rows kept in memory.
class SourceStateRecorder {
 public:
  virtual ~SourceStateRecorder() = default;
  // A freshly saved revision: "pending" or "disabled".
  virtual void reset(const QString& instanceId, qint64 revision, const QString& status) = 0;
  // An application outcome: "initialized", "ready" or "failed".
  virtual void mark(const QString& instanceId, qint64 revision, const QString& status,
                    const std::optional<QString>& errorCode) = 0;
  virtual std::optional<SourceStateRow> get(const QString& instanceId) = 0;
  virtual void remove(const QString& instanceId) = 0;
};

class MemorySourceStateRecorder : public SourceStateRecorder {
 public:
  void reset(const QString& instanceId, qint64 revision, const QString& status) override {
    SourceStateRow row = rows_.value(instanceId);
    row.instanceId = instanceId;
    row.desiredRevision = revision;
    row.status = status;
    row.errorCode.reset();
    rows_.insert(instanceId, row);
  }
  void mark(const QString& instanceId, qint64 revision, const QString& status,
            const std::optional<QString>& errorCode) override {
    SourceStateRow row = rows_.value(instanceId);
    row.instanceId = instanceId;
    row.desiredRevision = revision;
    row.status = status;
    row.errorCode = errorCode;
    if (status == QLatin1String("ready")) row.appliedRevision = revision;
    rows_.insert(instanceId, row);
  }
  std::optional<SourceStateRow> get(const QString& instanceId) override {
    auto it = rows_.find(instanceId);
    if (it == rows_.end()) return std::nullopt;
    return *it;
  }
  void remove(const QString& instanceId) override { rows_.remove(instanceId); }

 private:
  QHash<QString, SourceStateRow> rows_;
};

// The library's shared table; the store outlives the recorder.
class StoreSourceStateRecorder : public SourceStateRecorder {
 public:
  explicit StoreSourceStateRecorder(SourceStateStore* store) : store_(store) {}
  void reset(const QString& instanceId, qint64 revision, const QString& status) override {
    store_->reset(instanceId, revision, status);
  }
  void mark(const QString& instanceId, qint64 revision, const QString& status,
            const std::optional<QString>& errorCode) override {
    store_->mark(instanceId, revision, status, errorCode);
  }
  std::optional<SourceStateRow> get(const QString& instanceId) override { return store_->get(instanceId); }
  void remove(const QString& instanceId) override { store_->remove(instanceId); }

 private:
  SourceStateStore* store_;
};

}  // namespace cdl
