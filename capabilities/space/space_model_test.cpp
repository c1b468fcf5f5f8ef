#include "capabilities/space/space_model.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "data/library/library_sync.h"

namespace cdl {
namespace {

// An engine that records what the player's model hands it.
class ForwardedLibrarySync : public QObject, public LibrarySync {
 public:
  QStringList calls;
  QObject* notifier() override { return this; }
  void start() override {}
  void dispose() override {}
  bool enabled() override { return true; }
  std::optional<Json> beginLocalPlayback(const QString& id, const QString& session) override {
    calls << "begin " + id + " " + session;
    return Json{{"position_ms", 5000}};
  }
  void sampleLocalPlayback(const QString& id, const QString&, qint64 position, qint64 duration,
                           bool completed, std::optional<QString> event) override {
    calls << QStringLiteral("sample %1 %2/%3 %4 %5")
                 .arg(id)
                 .arg(position)
                 .arg(duration)
                 .arg(completed)
                 .arg(event.value_or("-"));
  }
  void end(const QString& id, const QString& session) override {
    calls << "end " + id + " " + session;
  }
  void recordLocalCheckpoint(const QString&, const QString&) override {}
  void captureScanClock(const QString&) override {}
  void captureSourceConfigurationEdit(const QString&) override {}
  void captureSourceEditClock(const QString&, qint64) override {}
  void scheduleDataSync() override {}
  void notifyDataChanged() override {}
  void setForgetHook(std::function<QCoro::Task<void>(QString)>) override {}
};

TEST(SpaceModelOverEngine, SessionsAndSamplesReachTheEngineWhileItLives) {
  auto engine = std::make_unique<ForwardedLibrarySync>();
  std::shared_ptr<SpaceModel> model = SpaceModel::over(*engine);
  EXPECT_TRUE(model->enabled());
  EXPECT_EQ(model->begin("r1", "s1"), Json({{"position_ms", 5000}}));
  model->sample("r1", "s1", 1200, 60000, QStringLiteral("pause"), false);
  model->end("r1", "s1");
  EXPECT_EQ(engine->calls,
            (QStringList{"begin r1 s1", "sample r1 1200/60000 0 pause", "end r1 s1"}));
  EXPECT_EQ(model->subtitleRule("r1"), std::nullopt);

  // The library closed its engine: the model answers as sync off.
  engine.reset();
  EXPECT_FALSE(model->enabled());
  EXPECT_EQ(model->begin("r1", "s2"), std::nullopt);
  model->sample("r1", "s2", 1, 2, std::nullopt, true);
  model->end("r1", "s2");
}

}  // namespace
}  // namespace cdl
