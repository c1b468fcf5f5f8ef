#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "app/app_shell.h"
#include "capabilities/assistant/tools/assistant_module.h"

namespace cdl::platform {
class SecureStorage;
}

namespace cdl::assistant {
class AiChatController;
}

namespace cdl {

// The shell's player as the assistant's playback port: plays through the shell, and reads and
// drives the open player window, else the embedded player page.
class ShellPlayback : public assistant::AssistantPlaybackPort {
 public:
  explicit ShellPlayback(AppShell* shell) : shell_(shell) {}
  bool ready() const override;
  QCoro::Task<void> play(SourceSelection selection) override;
  QCoro::Task<OrderedJson> snapshot(bool waitForSession) override;
  QCoro::Task<OrderedJson> control(QString command, OrderedJson arguments) override;

 private:
  QPointer<AppShell> shell_;
};

// The assistant module as a session service of the shell. The module opens its store on the
// library's databases, so it is built by start(), after the library, without holding up the
// shell; module() is null until then and when building failed.
class AssistantShellService : public QObject, public ShellService {
  Q_OBJECT
 public:
  using Tune = std::function<void(assistant::AssistantModuleInputs&)>;
  AssistantShellService(assistant::AssistantModuleInputs inputs,
                        std::shared_ptr<platform::SecureStorage> secure,
                        std::unique_ptr<ShellPlayback> playback);
  ~AssistantShellService() override;

  QCoro::Task<void> start() override;
  void dispose() override;

  assistant::AssistantModule* module() const { return module_.get(); }
  // The port handed to the module; null without a player.
  ShellPlayback* playback() const { return playback_.get(); }
  platform::SecureStorage* secure() const { return secure_.get(); }
  LibraryService* library() const { return inputs_.library; }
  // Whether start() has ended, with or without a module.
  bool settled() const { return settled_; }

  // The shell's factory: none without a library or a source manager. The secure store is the
  // system's when none is given; tune adjusts the inputs (tests).
  static AppShellFactories::Service factory(std::shared_ptr<platform::SecureStorage> secure = {},
                                            Tune tune = {});

 Q_SIGNALS:
  // start() has ended; module() tells whether it built.
  void settledChanged();

 private:
  assistant::AssistantModuleInputs inputs_;
  std::shared_ptr<platform::SecureStorage> secure_;
  std::unique_ptr<ShellPlayback> playback_;
  std::unique_ptr<assistant::AssistantModule> module_;
  bool settled_ = false;
  bool disposed_ = false;
};

// The chat controller shared by the Ask tab and the full-screen chat page, made once the
// assistant module is there.
class ChatShellService : public QObject, public ShellService {
  Q_OBJECT
 public:
  explicit ChatShellService(AssistantShellService& assistant);
  ~ChatShellService() override;
  void dispose() override;

  assistant::AiChatController* controller() const { return controller_.get(); }
  AssistantShellService& assistant() const { return *assistant_; }

  static AppShellFactories::Service factory();

 Q_SIGNALS:
  void controllerChanged();

 private:
  void build();

  QPointer<AssistantShellService> assistant_;
  std::unique_ptr<assistant::AiChatController> controller_;
  bool disposed_ = false;
};

// The Ask tab's chat view over the shell's chat service: a loading state until the module is
// built, "Unavailable" when it did not build.
AppShellFactories::Screen assistantChatViewFactory();
// The chat view over the chat service; back closes the full-screen page (none in the Ask tab).
QWidget* assistantChatView(AppShell* shell, ChatShellService* chat, std::function<void()> back);

}  // namespace cdl
