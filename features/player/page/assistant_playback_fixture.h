/*
 * Lets tests drive a real player page through the port interface that the assistant's playback
 * tools expect. Commands and snapshots cross between the tools' JSON and the page's variant maps
 * here, and a refusal from the page is turned into the error type of the assistant's side. The
 * port borrows the page, so the page has to outlive it. The backend built at the end is meant to
 * be handed to that page before it is constructed.
 */
#pragma once

// The shell's player port as the assistant uses it, over one real player page, and the mpv
// backend the page tests play on. Header only, for the tests that drive the assistant's
// playback tools on screen.

#include <QCoroSignal>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include "capabilities/assistant/tools/assistant_module.h"
#include "features/player/adapters/player_assistant.h"
#include "features/player/page/player_page.h"
#include "packages/engine_router/routed_player_backend.h"
#include "packages/mpv_engine/mpv_backend.h"

namespace cdl::test {

// The map goes through JSON text because the two JSON types share no direct conversion here.
inline OrderedJson assistantPlaybackJson(const QVariantMap& map) {
  return OrderedJson::parse(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson().toStdString());
}

// Suspends the calling coroutine until the timer fires, so the event loop keeps running and the
// page can make progress meanwhile.
inline QCoro::Task<void> assistantPlaybackPause(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await qCoro(&timer, &QTimer::timeout);
}

class PagePlaybackPort : public assistant::AssistantPlaybackPort {
 public:
  explicit PagePlaybackPort(player::PlayerPage& page) : page_(page) {}
  bool ready() const override { return isReady; }
  QCoro::Task<void> play(SourceSelection selection) override {
    QCoro::Task<void> playing = page_.playSelection(std::move(selection));
    co_await std::move(playing);
  }
  QCoro::Task<OrderedJson> snapshot(bool waitForSession) override {
    // The page may be destroyed while this coroutine is suspended; the guarded pointer then turns
    // null, the loop ends and a default value is returned.
    QPointer<player::PlayerPage> page(&page_);
    // At most 600 rounds of 50 ms, so about 30 seconds of pauses. If no session appears by then,
    // the snapshot is returned with its session still null.
    for (int i = 0; waitForSession && page && i < 600; ++i) {
      if (!page->assistantSnapshot().value(QStringLiteral("session_id")).isNull()) break;
      QCoro::Task<void> pausing = assistantPlaybackPause(50);
      co_await std::move(pausing);
    }
    OrderedJson snapshot = page ? assistantPlaybackJson(page->assistantSnapshot()) : OrderedJson();
    co_return snapshot;
  }
  QCoro::Task<OrderedJson> control(QString command, OrderedJson arguments) override {
    const QVariantMap map = QJsonDocument::fromJson(QByteArray::fromStdString(arguments.dump()))
                                .object()
                                .toVariantMap();
    QCoro::Task<QVariantMap> controlling = page_.assistantControl(command, map);
    std::optional<QVariantMap> answer;
    QString refused;
    try {
      answer = co_await std::move(controlling);
    } catch (const player::PlayerAssistantError& e) {
      // The code is kept and rethrown after the handler as the assistant's own error type. Other
      // exceptions pass through unchanged.
      refused = e.code();
    }
    if (!answer) throw assistant::PlaybackStateError(refused);
    OrderedJson result = assistantPlaybackJson(*answer);
    co_return result;
  }
  // Public so that a test can make the player look unavailable.
  bool isReady = true;

 private:
  player::PlayerPage& page_;
};

// The router is offered mpv alone, and both factory arguments build the same mpv backend, so
// either route ends in the same engine.
inline std::unique_ptr<media::RoutedPlayerBackend> assistantPlaybackBackend() {
  auto mpv = []() -> std::unique_ptr<playback::PlayerBackend> {
    return std::make_unique<media::MpvBackend>(media::MpvBackend::Options{"null", false});
  };
  return std::make_unique<media::RoutedPlayerBackend>(
      media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), mpv, mpv);
}

}  // namespace cdl::test
