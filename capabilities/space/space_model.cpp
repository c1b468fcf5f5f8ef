#include "capabilities/space/space_model.h"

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

}  // namespace

std::shared_ptr<SpaceModel> SpaceModel::off() {
  static auto model = std::make_shared<SyncOff>();
  return model;
}

}  // namespace cdl
