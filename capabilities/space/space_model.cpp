#include "capabilities/space/space_model.h"

#include <QPointer>

#include "data/library/library_sync.h"

namespace cdl {

namespace {

class SyncOff final : public SpaceModel {
 public:
  bool enabled() const override { return false; }
  std::optional<Json> begin(const QString&, const QString&) override { return std::nullopt; }
  void sample(const QString&, const QString&, qint64, qint64, std::optional<QString>,
              bool) override {}
  void end(const QString&, const QString&) override {}
  std::optional<OrderedJson> subtitleRule(const QString&) override { return std::nullopt; }
  QCoro::Task<void> saveSubtitleRule(QString, OrderedJson, bool) override { co_return; }
};

class SyncEngineModel final : public SpaceModel {
 public:
  explicit SyncEngineModel(LibrarySync& engine) : engine_(&engine), alive_(engine.notifier()) {}
  bool enabled() const override { return alive_ && engine_->enabled(); }
  std::optional<Json> begin(const QString& resourceId, const QString& sessionId) override {
    if (!alive_) return std::nullopt;
    return engine_->beginLocalPlayback(resourceId, sessionId);
  }
  void sample(const QString& resourceId, const QString& sessionId, qint64 positionMs,
              qint64 durationMs, std::optional<QString> event, bool completed) override {
    if (alive_)
      engine_->sampleLocalPlayback(resourceId, sessionId, positionMs, durationMs, completed,
                                   std::move(event));
  }
  void end(const QString& resourceId, const QString& sessionId) override {
    if (alive_) engine_->end(resourceId, sessionId);
  }
  std::optional<OrderedJson> subtitleRule(const QString&) override { return std::nullopt; }
  QCoro::Task<void> saveSubtitleRule(QString, OrderedJson, bool) override { co_return; }

 private:
  LibrarySync* engine_;
  QPointer<QObject> alive_;
};

}  // namespace

std::shared_ptr<SpaceModel> SpaceModel::over(LibrarySync& engine) {
  return std::make_shared<SyncEngineModel>(engine);
}

std::shared_ptr<SpaceModel> SpaceModel::off() {
  static auto model = std::make_shared<SyncOff>();
  return model;
}

}  // namespace cdl
