/*
 * Replaces a media engine with one that appends lines for commands such as play and seek to a
 * shared log and plays nothing. Tests set its public fields to script failures, delays and
 * answers, and push states with emitState() and emitVolume(). ScriptedBackend puts it behind a
 * router and keeps the log and a pointer to the engine at hand.
 */
#pragma once

// A playback engine whose snapshots and answers a test scripts, behind a real router.

#include <QCoroFuture>
#include <QFuture>
#include <QLabel>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>

#include "packages/engine_router/routed_player_backend.h"

namespace cdl::test {

class ScriptedEngine : public playback::PlayerBackend {
 public:
  // The log is not owned and must outlive the engine.
  explicit ScriptedEngine(QStringList* log) : log_(log) {}

  // Publishes a snapshot built from the last one.
  void emitState(playback::PlaybackStatus status, playback::Micros position,
                 playback::Micros duration = std::chrono::seconds(300), bool canSeek = true) {
    // Changes a copy, so whoever holds the last snapshot sees it unchanged, and fields not set
    // here, such as the volume, carry over.
    auto next = std::make_shared<playback::PlayerSnapshot>(*snapshot());
    next->status = status;
    next->position = position;
    next->duration = duration;
    next->canSeek = canSeek;
    if (audioOnly) {
      next->videoSize.reset();
    } else if (status == playback::PlaybackStatus::playing) {
      // Set on playing only, but the copy keeps it: a pause after playing still reports 320x240,
      // while an engine that never played reports no new size.
      next->videoSize = QSizeF(320, 240);
    }
    publish(next);
  }

  // Publishes the engine's volume.
  void emitVolume(int volume) {
    auto next = std::make_shared<playback::PlayerSnapshot>(*snapshot());
    next->volume = volume;
    publish(next);
  }

  // While set and unfinished, opens wait for it.
  std::optional<QFuture<void>> openGate;
  // stop() then logs the call and throws, without publishing idle.
  bool failStop = false;

  // Failures the next opens throw, in order (null: that open succeeds).
  std::deque<std::exception_ptr> openFailures;
  std::function<void()> afterOpen;  // e.g. publish an error status
  QList<playback::PlayerSubtitleTrack> subtitleTracks;
  // The refused call is still logged, before the exception.
  bool failSetSubtitleTrack = false;
  // When false, a seek is logged but the position stays.
  bool seekMoves = true;
  bool scalesSubtitles = false;
  bool audioOnly = false;  // no picture size is ever reported  // a seek publishes its target as
                           // the position at once
  QByteArray png = QByteArrayLiteral("\x89PNG\r\n\x1a\nframe");

  // Logs first, then waits for the gate, then throws a scripted failure or publishes opening and
  // calls afterOpen. A failing open publishes nothing. With openFailures {null, e}, the first open
  // succeeds, the second throws e and the third succeeds again.
  QCoro::Task<void> open(QUrl uri) override {
    *log_ << "open " + uri.toString();
    if (openGate && !openGate->isFinished()) {
      // A copy, so a test may reset or replace openGate while this open is suspended.
      QFuture<void> gate = *openGate;
      co_await gate;
    }
    if (!openFailures.empty()) {
      auto failure = openFailures.front();
      // Removed before the throw, so each entry counts for one open only.
      openFailures.pop_front();
      if (failure) std::rethrow_exception(failure);
    }
    emitState(playback::PlaybackStatus::opening, playback::Micros(0));
    if (afterOpen) afterOpen();
    co_return;
  }
  QCoro::Task<void> play() override {
    *log_ << "play";
    co_return;
  }
  QCoro::Task<void> pause() override {
    *log_ << "pause";
    co_return;
  }
  QCoro::Task<void> stop() override {
    *log_ << "stop";
    if (failStop) throw std::runtime_error("stop refused");
    emitState(playback::PlaybackStatus::idle, playback::Micros(0));
    co_return;
  }
  // Logged in whole milliseconds: 1500000 microseconds give "seek 1500". Status, duration and
  // seekability are passed on from the last snapshot, because emitState() would otherwise put its
  // defaults in.
  QCoro::Task<void> seek(playback::Micros position) override {
    *log_ << "seek " + QString::number(position.count() / 1000);
    if (seekMoves)
      emitState(snapshot()->status, position, snapshot()->duration, snapshot()->canSeek);
    co_return;
  }
  QCoro::Task<void> setVolume(int volume) override {
    *log_ << "volume " + QString::number(volume);
    co_return;
  }
  // The number is written in its shortest form: 1.5 gives "speed 1.5", 1.0 gives "speed 1".
  QCoro::Task<void> setSpeed(double speed) override {
    *log_ << "speed " + QString::number(speed);
    co_return;
  }
  QCoro::Task<QList<playback::PlayerAudioTrack>> getAudioTracks() override { co_return {}; }
  QCoro::Task<void> setAudioTrack(int) override { co_return; }
  QCoro::Task<QList<playback::PlayerSubtitleTrack>> getSubtitleTracks() override {
    // A named local: co_return of the member emptied it. g++ 12: see docs/ARCHITECTURE.md
    const QList<playback::PlayerSubtitleTrack> tracks = subtitleTracks;
    co_return tracks;
  }
  QCoro::Task<void> setSubtitleTrack(int id) override {
    *log_ << "subtitle " + QString::number(id);
    if (failSetSubtitleTrack) throw std::runtime_error("refused");
    co_return;
  }
  QCoro::Task<void> disableSubtitle() override {
    *log_ << "subtitle off";
    co_return;
  }
  QCoro::Task<void> addExternalSubtitle(QUrl uri) override {
    *log_ << "add " + uri.fileName();
    co_return;
  }
  QCoro::Task<void> setSubtitleDelay(playback::Micros) override { co_return; }
  bool supportsSubtitleScale() const override { return scalesSubtitles; }
  QCoro::Task<void> setSubtitleScale(double scale) override {
    *log_ << "scale " + QString::number(scale);
    co_return;
  }
  // No ratio is logged as "aspect video".
  QCoro::Task<void> setVideoAspect(std::optional<double> ratio) override {
    *log_ << "aspect " + (ratio ? QString::number(*ratio) : QStringLiteral("video"));
    co_return;
  }
  QCoro::Task<void> setVideoRotation(int quarterTurns) override {
    *log_ << "rotation " + QString::number(quarterTurns);
    co_return;
  }
  QCoro::Task<void> setSubtitleLift(int pixels) override {
    *log_ << "lift " + QString::number(pixels);
    co_return;
  }
  QCoro::Task<void> setAudioDelay(playback::Micros) override { co_return; }
  QCoro::Task<playback::PlayerMediaInfo> getMediaInfo() override { co_return {}; }
  QCoro::Task<std::optional<playback::PlayerStats>> getStats() override { co_return std::nullopt; }
  QCoro::Task<QByteArray> takeSnapshot() override {
    // A local copy for the same reason as in getSubtitleTracks(), so that the next call finds png
    // intact.
    const QByteArray bytes = png;
    co_return bytes;
  }
  // An empty label stands for the picture; the parent widget, if given, owns it.
  QWidget* buildVideo(QWidget* parent) override { return new QLabel(parent); }
  QCoro::Task<void> close() override {
    dispose();
    co_return;
  }

 private:
  QStringList* log_;
};

// A router over one scripted engine for every address.
struct ScriptedBackend {
  // Declared before the backend, so the engine's log pointer holds until the engine is gone.
  QStringList log;
  ScriptedEngine* engine = nullptr;
  // Runs on each engine as it is made, after `engine` is set. It reaches only engines made after
  // it was assigned.
  std::function<void(ScriptedEngine&)> prepare;
  std::unique_ptr<media::RoutedPlayerBackend> backend;

  ScriptedBackend() {
    // Captures this, so the struct must not move once built.
    auto make = [this] {
      auto made = std::make_unique<ScriptedEngine>(&log);
      engine = made.get();
      if (prepare) prepare(*made);
      return made;
    };
    // The same factory is passed twice, so whichever the router picks makes a scripted engine.
    backend = std::make_unique<media::RoutedPlayerBackend>(
        media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), make, make);
  }
};

}  // namespace cdl::test
