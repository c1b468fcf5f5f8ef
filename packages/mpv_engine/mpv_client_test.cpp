#include "packages/mpv_engine/mpv_client.h"

#include <mpv/client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "packages/mpv_engine/mpv_names.h"
#include "packages/playback/player_backend.h"
#include "tests/support/test_support.h"

using namespace cdl::media;
using cdl::playback::PlayerStateError;
using cdl::test::run;

namespace {

template <typename E, typename T>
bool throwsError(QCoro::Task<T>&& task) {
  try {
    run(std::move(task));
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

}  // namespace

TEST(MpvNodes, QVariantTreesSurviveTheRoundTrip) {
  MpvNodeBuilder builder;
  const QVariantList list{true,
                          7,
                          qlonglong(1) << 40,
                          2.5,
                          QStringLiteral("größe"),
                          QVariantList{1, QStringLiteral("a")},
                          QVariantList{}};
  const mpv_node node = builder.build(list);
  ASSERT_EQ(node.format, MPV_FORMAT_NODE_ARRAY);
  EXPECT_EQ(node.u.list->values[1].format, MPV_FORMAT_INT64);
  const QVariant back = fromMpvNode(node);
  EXPECT_EQ(back, QVariant(QVariantList{
                      true, qlonglong(7), qlonglong(1) << 40, 2.5, QStringLiteral("größe"),
                      QVariantList{qlonglong(1), QStringLiteral("a")}, QVariantList{}}));

  // Anything else goes as text; maps read back with their keys.
  EXPECT_EQ(fromMpvNode(builder.build(QUrl("https://example.test/a"))),
            QVariant(QStringLiteral("https://example.test/a")));
  mpv_node value = builder.build(3.0);
  char key[] = "speed";
  char* keys[] = {key};
  mpv_node_list entries{1, &value, keys};
  mpv_node map{};
  map.format = MPV_FORMAT_NODE_MAP;
  map.u.list = &entries;
  EXPECT_EQ(fromMpvNode(map), QVariant(QVariantMap{{"speed", 3.0}}));
}

TEST(MpvClient, RequestsReplyRefuseAndFailOnceTerminated) {
  MpvClient client;
  client.setOption(mpv::property::kVideoOutput, QStringLiteral("null"));
  client.setOption(mpv::property::kAudioOutput, QStringLiteral("null"));
  client.setOption("no-such-option", QStringLiteral("1"));  // logged, not fatal
  QList<QVariant> volumes;
  QObject::connect(&client, &MpvClient::propertyChanged,
                   [&](const QByteArray& name, const QVariant& value) {
                     if (name == mpv::property::kVolume) volumes << value;
                   });
  int failures = 0;
  QObject::connect(&client, &MpvClient::fileFailed, [&] { ++failures; });
  client.start({{mpv::property::kVolume, MpvClient::Format::number}});

  run(client.setProperty(mpv::property::kVolume, 40.0));
  EXPECT_DOUBLE_EQ(run(client.getProperty(mpv::property::kVolume)).toDouble(), 40.0);
  EXPECT_TRUE(cdl::test::waitUntil(
      [&] { return !volumes.isEmpty() && volumes.last().toDouble() == 40.0; }));
  EXPECT_TRUE(throwsError<MpvError>(client.getProperty("no-such-property")));
  EXPECT_TRUE(throwsError<MpvError>(client.command({QStringLiteral("no-such-command")})));

  run(client.command(
      {QString::fromUtf8(mpv::command::kLoadfile), QStringLiteral("/nonexistent/film.mkv")}));
  EXPECT_TRUE(cdl::test::waitUntil([&] { return failures == 1; }));

  // A request still waiting fails at once instead of hanging; later ones are refused.
  QCoro::Task<QVariant> waiting = client.getProperty(mpv::property::kVolume);
  QCoro::Task<void> terminated = client.terminate({});
  EXPECT_EQ(client.handle(), nullptr);
  EXPECT_TRUE(throwsError<PlayerStateError>(std::move(waiting)));
  run(std::move(terminated));
  EXPECT_TRUE(throwsError<PlayerStateError>(client.setProperty(mpv::property::kVolume, 10)));
}

// A view frees its render context on a thread of its own: the handle, destroyed on another,
// stays until that is done.
TEST(MpvClient, TheHandleOutlivesTheWorkItWasToldToWaitFor) {
  MpvClient client;
  client.setOption(mpv::property::kVideoOutput, QStringLiteral("null"));
  client.setOption(mpv::property::kAudioOutput, QStringLiteral("null"));
  client.start({});
  std::promise<void> work;
  client.destroyAfter(work.get_future().share());
  std::atomic<bool> destroyed{false};
  QCoro::Task<void> terminated = client.terminate([&] { destroyed = true; });
  EXPECT_EQ(client.handle(), nullptr);
  // Not while the work goes on, however long one looks.
  EXPECT_FALSE(cdl::test::waitUntil([&] { return destroyed.load(); }, 300));
  work.set_value();
  run(std::move(terminated));
  EXPECT_TRUE(destroyed.load());
}

// A player window starts its first player on the library's loading thread: the first client made
// with those options takes that handle, already started and with the options set, exactly once;
// other options, or a second client, get a handle of their own. Each plays either way.
TEST(MpvClient, TheFirstClientWithTheOptionsStartedAheadTakesThatPlayerOnce) {
  const MpvClient::Options ahead{{mpv::property::kVideoOutput, QStringLiteral("null")},
                                 {mpv::property::kAudioOutput, QStringLiteral("null")},
                                 {mpv::property::kVolume, QStringLiteral("35")}};
  MpvClient::Options other = ahead;
  other.last().second = QStringLiteral("36");
  MpvClient::startAhead(ahead).waitForFinished();
  struct Case {
    const MpvClient::Options* options;
    bool startedAhead;
    double volume;
  };
  const Case cases[] = {{&other, false, 36}, {&ahead, true, 35}, {&ahead, false, 35}};
  std::vector<std::unique_ptr<MpvClient>> clients;  // all alive at once: none hands its handle on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startedAhead ? "started ahead" : "made here");
    clients.push_back(std::make_unique<MpvClient>(*c.options));
    MpvClient& client = *clients.back();
    EXPECT_EQ(client.startedAhead(), c.startedAhead);
    client.start({});
    EXPECT_DOUBLE_EQ(run(client.getProperty(mpv::property::kVolume)).toDouble(), c.volume);
    run(client.setProperty(mpv::property::kPause, false));
  }
}
