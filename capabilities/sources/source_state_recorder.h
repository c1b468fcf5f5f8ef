#pragma once

#include <QHash>
#include <QString>
#include <optional>

namespace cdl {

// One instance's desired/applied state as the manager last recorded it.
struct SourceStateRow {
  QString instanceId;
  qint64 revision = 0;
  QString status;  // "pending", "disabled", "initialized", "ready", "failed"
  std::optional<QString> errorCode;
};

// Where a source manager records what it applied. The library's source state table plugs in here;
// until then the manager keeps the rows in memory.
class SourceStateRecorder {
 public:
  virtual ~SourceStateRecorder() = default;
  virtual void record(const SourceStateRow& row) = 0;
  virtual std::optional<SourceStateRow> get(const QString& instanceId) const = 0;
  virtual void remove(const QString& instanceId) = 0;
};

class MemorySourceStateRecorder : public SourceStateRecorder {
 public:
  void record(const SourceStateRow& row) override { rows_.insert(row.instanceId, row); }
  std::optional<SourceStateRow> get(const QString& instanceId) const override {
    auto it = rows_.find(instanceId);
    if (it == rows_.end()) return std::nullopt;
    return *it;
  }
  void remove(const QString& instanceId) override { rows_.remove(instanceId); }

 private:
  QHash<QString, SourceStateRow> rows_;
};

}  // namespace cdl
