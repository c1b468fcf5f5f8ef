#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/player_window/host_stream_path.h"
#include "capabilities/media_processing/season_skip_service.h"
#include "core/util/json.h"
#include "features/player/page/player_page.h"
#include "platform/channels/multi_window.h"

namespace cdl {

class AppThemeController;
class CinderluxApp;

// The whole content of a player window: plays the selection of its arguments in a player page,
// answers its main window's window calls, and stops playback (saving progress) before the
// window may close.
class PlayerWindowPage : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // The process's facility when unset.
    platform::MultiWindow* facility = nullptr;
    // The runner's channels: calls to it and calls from it; the current engine's when unset.
    platform::BinaryMessenger* toHost = nullptr;
    platform::BinaryMessenger* fromHost = nullptr;
    // Adjusts the player page's options before it is made (the backend and clocks in tests).
    std::function<void(player::PlayerPage::Options&)> tunePage;
    // The selection's members come later, by addArguments: the page is made while the window
    // still waits for them.
    bool argumentsLater = false;
    // Started ahead of time: prepare() also has the graphics driver compile and run a shader. A
    // window asked for at once only loads the driver there and leaves the shaders to its first
    // frame, which compiles its own anyway.
    bool aheadOfTime = false;
    // Takes the main window's interface language; the window's controller when unset.
    AppThemeController* appearance = nullptr;
    // Resumes once the engines' libraries are open; player::playbackEnginesLoaded when unset.
    std::function<QCoro::Task<void>()> enginesLoaded;
  };

  // `arguments`: "uri", "name", "ref" of the selection to play.
  explicit PlayerWindowPage(Json arguments, QWidget* parent = nullptr);
  PlayerWindowPage(Json arguments, Options options, QWidget* parent = nullptr);
  ~PlayerWindowPage() override;

  player::PlayerPage* playerPage() const { return page_; }
  // The members that came over the main window's socket; the page starts once it has them and
  // its first frame is drawn.
  void addArguments(const Json& members);
  // Sets up the player's video output while the window waits for its members.
  QCoro::Task<void> prepare();
  bool stopping() const { return stopping_; }
  // A close sequence runs; a close asked for meanwhile adds nothing.
  bool closing() const { return closing_; }
  // Stops playback once, then asks the runner to let the window close. Also what the close box,
  // the player's exit, a close request of the main window and its loss run.
  QCoro::Task<void> closeSequence();

 Q_SIGNALS:
  // Playback of the window's selection was started (after its first frame).
  void started();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void takeFocus();
  void frameDrawn();
  void start();
  QCoro::Task<void> showSteps();
  QCoro::Task<void> startSteps();
  QCoro::Task<void> stopStep();
  void handleWindowCall(const platform::MethodCall& call,
                        std::shared_ptr<platform::MethodResult> result);
  void runCloseSequence();
  // Speaks the main window's language: its "language" member, later its "ui_language" calls.
  void adoptLanguage(const Json& members);

  Json arguments_;
  Options options_;
  // Over the main window's media-processing root: this process runs no processing service.
  std::unique_ptr<SeasonSkipService> skipStore_;
  // The main window's word on the stream's path: its "remotePath" member.
  std::shared_ptr<HostStreamPath> streamPath_ = std::make_shared<HostStreamPath>();
  QPointer<player::PlayerPage> page_;
  bool stopping_ = false;
  bool showing_ = false;
  bool shown_ = false;
  bool started_ = false;
  bool closing_ = false;
  bool drawn_ = false;
  // prepare() runs: the selection waits for it, which makes the engine off the UI thread's way.
  bool preparing_ = false;
  bool hasArguments_ = true;
};

// The window's root view around its page, in the window's appearance. The root hands the focus
// it is given (the runner gives it at every activation of the window) to the player.
CinderluxApp* playerWindowRoot(PlayerWindowPage* page);

}  // namespace cdl
