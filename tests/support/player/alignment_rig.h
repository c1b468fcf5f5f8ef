/*
 * Builds the chain from the bottom up: a routed backend with one open movie, the subtitle
 * controller on it, then the alignment controller. A test writes files with file(), picks one with
 * select(), runs align() and looks at selected(), copies() and the engine's delaysSet.
 */
#pragma once

// A subtitle controller over a scripted engine and an alignment controller on top of it, with
// files in a temporary folder (features tests only).

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <memory>

#include "features/player/controller/subtitle_alignment_controller.h"
#include "features/player/controller/subtitle_controller.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/srt_fixtures.h"
#include "tests/support/test_support.h"

namespace cdl::test {

using namespace std::chrono_literals;

// The path is a parameter and so lives in the coroutine's frame. A lambda coroutine would keep it
// in its captures, which are gone once the lambda is.
inline QCoro::Task<QString> alignmentRigDirectory(QString path) { co_return path; }

// A scripted engine whose added files turn up as tracks and whose subtitle delay sticks.
class AlignmentTestEngine : public ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;
  bool delays = true;
  QList<playback::Micros> delaysSet;

  QCoro::Task<void> addExternalSubtitle(QUrl uri) override {
    // Ids count up from 100: with an empty list the first file becomes track 100, the next 101.
    // The file name serves as the title.
    subtitleTracks.append({100 + int(subtitleTracks.size()), uri.fileName(), {}, {}, {}});
    co_return;
  }
  QCoro::Task<void> setSubtitleDelay(playback::Micros delay) override {
    // Keeps every delay in call order, so a test can also tell repeated or reset ones.
    delaysSet.append(delay);
    co_return;
  }
  bool supportsDelays() const override { return delays; }
};

struct AlignmentRig {
  // Declared before the backend, so it outlives the engine that writes to it.
  QStringList log;
  // Not owned; points to the engine made last.
  AlignmentTestEngine* engine = nullptr;
  std::unique_ptr<media::RoutedPlayerBackend> backend;
  std::unique_ptr<player::SubtitleController> subtitles;
  std::unique_ptr<player::SubtitleAlignmentController> alignment;
  QTemporaryDir dir = makeTempDir();

  explicit AlignmentRig(player::SubtitleAlignmentController::Aligner align = {},
                        playback::Micros duration = 600s) {
    // Captures this, and the engine keeps a pointer to log, so the rig must stay where it was
    // built.
    auto make = [this] {
      auto made = std::make_unique<AlignmentTestEngine>(&log);
      engine = made.get();
      return made;
    };
    backend = std::make_unique<media::RoutedPlayerBackend>(
        media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), make, make);
    // movie.mkv is never written: the scripted open() only logs the address and publishes a
    // snapshot.
    run(backend->open(QUrl::fromLocalFile(dir.filePath("movie.mkv"))));
    player::SubtitleController::Options options;
    options.backend = backend.get();
    subtitles = std::make_unique<player::SubtitleController>(std::move(options));
    player::SubtitleAlignmentController::Options a;
    a.subtitles = subtitles.get();
    a.mediaDuration = [duration] { return duration; };
    const QString support = dir.filePath("support");
    a.supportDirectory = [support] { return alignmentRigDirectory(support); };
    a.align = std::move(align);
    alignment = std::make_unique<player::SubtitleAlignmentController>(std::move(a));
  }

  QUrl file(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    // A failed write only marks the test as failed; the URL is returned either way.
    EXPECT_TRUE(srtFixtureWrite(path, bytes));
    return QUrl::fromLocalFile(path);
  }
  // Adds and selects a subtitle file.
  void select(const QUrl& file) { ASSERT_TRUE(run(subtitles->addFile(file))); }
  // Empty when no subtitle is selected.
  QString selected() const {
    const player::SubtitleOption* option = subtitles->state().selected();
    return option ? option->key : QString();
  }
  void align() { run(alignment->start()); }
  // Searches subfolders too and gives full paths in no fixed order; empty while the folder does
  // not exist.
  QStringList copies() const {
    QStringList found;
    QDirIterator it(dir.filePath("support/subtitle-alignments"), {"*.srt"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << it.next();
    return found;
  }
};

inline QByteArray alignmentRigSource() { return srtFixtureDialogue(40, 2500).toUtf8(); }
inline QByteArray alignmentRigReference() { return srtFixtureDialogue(40).toUtf8(); }

}  // namespace cdl::test
