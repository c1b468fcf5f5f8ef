/*
 * Brings the assistant into the shell as a playback port, a service owning the assistant module, a
 * service owning the chat controller, and a widget showing the chat. start() builds the module
 * asynchronously and emits settledChanged; the chat service then makes its controller and emits
 * controllerChanged, and the chat host swaps its loading page for the view. A failed build also
 * settles, which the host shows as unavailable. Work can outlast the shell, so shell pointers are
 * guarded and the module is told through inputs_.alive whether its service still stands.
 */
#include "app/assistant_shell_service.h"

#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/media_processing_shell_service.h"
#include "app/player_window/player_windows.h"
#include "app/plugins_shell_service.h"
#include "app/subtitles_shell_service.h"
#include "capabilities/assistant/external/external_tools.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "features/assistant/chat/ai_chat_controller.h"
#include "features/assistant/chat/ai_chat_view.h"
#include "features/assistant/voice/voice_input_controller.h"
#include "features/player/adapters/player_assistant.h"
#include "l10n/app_localizations.h"
#include "platform/secure_store/secure_storage.h"
#include "ui/components/content_state.h"

namespace cdl {

namespace {

// Builds the ordered form from a QVariantMap, which is sorted by key, so the result does not keep
// the order in which the player filled its answer.
OrderedJson shellVariantJson(const QVariantMap& map) {
  return OrderedJson(variantToJson(QVariant(map)));
}

// Goes through text because the two JSON types differ: the ordered value is dumped and parsed
// again as plain Json. toMap() gives an empty map when the variant holds no map.
QVariantMap shellJsonVariant(const OrderedJson& json) {
  return jsonToVariant(Json::parse(json.dump())).toMap();
}

// A value that is no object, a missing key and a session_id that is no string all give an empty
// string, which control() treats as no session. {"session_id": 7} therefore gives empty.
QString shellSessionOf(const OrderedJson& map) {
  if (!map.is_object()) return {};
  auto it = map.find("session_id");
  return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                            : QString();
}

}  // namespace

// ---- the playback port ---------------------------------------------------------------------

bool ShellPlayback::ready() const { return shell_ && !shell_->busy() && !shell_->exiting(); }

// A shell that is gone is reported with the code playerBusy. Errors from the shell's own play()
// pass through the await unchanged.
QCoro::Task<void> ShellPlayback::play(SourceSelection selection) {
  if (!shell_) throw assistant::PlaybackStateError(QStringLiteral("playerBusy"));
  QCoro::Task<void> playing = shell_->play(std::move(selection));
  co_await std::move(playing);
}

// Asks in a fixed order: an open player window, then the embedded page, then a plain idle status.
// waitForSession reaches the window alone; the page answers at once.
QCoro::Task<OrderedJson> ShellPlayback::snapshot(bool waitForSession) {
  QPointer<AppShell> shell = shell_;
  ShellPlayerWindows* windows = shell ? shell->playerWindowsIfMade() : nullptr;
  if (windows && windows->isOpen()) {
    QCoro::Task<QVariantMap> asking = windows->snapshot(waitForSession);
    QVariantMap answer;
    try {
      answer = co_await std::move(asking);
    } catch (const PlayerWindowError& e) {
      // The port's callers get PlaybackStateError whichever player answered, so the window's own
      // error type is translated here with its code kept.
      throw assistant::PlaybackStateError(e.code());
    }
    co_return shellVariantJson(answer);
  }
  if (shell && shell->playerPage())
    co_return shellVariantJson(shell->playerPage()->assistantSnapshot());
  co_return OrderedJson{{"status", "idle"}};
}

// An open player window takes the command as it is, with the session left for it to judge. The
// embedded page gets it after the session check below.
QCoro::Task<OrderedJson> ShellPlayback::control(QString command, OrderedJson arguments) {
  QPointer<AppShell> shell = shell_;
  ShellPlayerWindows* windows = shell ? shell->playerWindowsIfMade() : nullptr;
  if (windows && windows->isOpen()) {
    QCoro::Task<QVariantMap> asking = windows->control(command, shellJsonVariant(arguments));
    QVariantMap answer;
    try {
      answer = co_await std::move(asking);
    } catch (const PlayerWindowError& e) {
      throw assistant::PlaybackStateError(e.code());
    }
    co_return shellVariantJson(answer);
  }
  player::PlayerPage* page = shell ? shell->playerPage() : nullptr;
  if (page) {
    const QString current = shellSessionOf(shellVariantJson(page->assistantSnapshot()));
    // The command must name the session the page is showing. With "a" in the arguments and "b" on
    // the page it falls through to staleSession, and two empty ids do not count as a match.
    if (!current.isEmpty() && current == shellSessionOf(arguments)) {
      QCoro::Task<QVariantMap> asking =
          page->assistantControl(std::move(command), shellJsonVariant(arguments));
      QVariantMap answer;
      try {
        answer = co_await std::move(asking);
      } catch (const player::PlayerAssistantError& e) {
        throw assistant::PlaybackStateError(e.code());
      }
      co_return shellVariantJson(answer);
    }
  }
  // Reached without an open window when there is no page, the page has no session, or the command
  // names another one.
  throw assistant::PlaybackStateError(QStringLiteral("staleSession"));
}

// ---- the module ----------------------------------------------------------------------------

AssistantShellService::AssistantShellService(assistant::AssistantModuleInputs inputs,
                                             std::shared_ptr<platform::SecureStorage> secure,
                                             std::unique_ptr<ShellPlayback> playback)
    : inputs_(std::move(inputs)), secure_(std::move(secure)), playback_(std::move(playback)) {
  // The inputs hold bare pointers to objects this service owns. module_ is declared after secure_
  // and playback_, so it is destroyed before them; keep that order.
  inputs_.secure = secure_.get();
  inputs_.playback = playback_.get();
  // The guard turns null once the service is destroyed, and disposed_ covers the time between
  // dispose() and destruction, so the check can be called at either stage.
  QPointer<AssistantShellService> alive(this);
  inputs_.alive = [alive] { return alive && !alive->disposed_; };
}

AssistantShellService::~AssistantShellService() { dispose(); }

// Does nothing once a module exists or after dispose(). A failed build leaves module_ null, so a
// further call would try again.
QCoro::Task<void> AssistantShellService::start() {
  if (module_ || disposed_) co_return;
  QPointer<AssistantShellService> self(this);
  QCoro::Task<std::unique_ptr<assistant::AssistantModule>> creating =
      assistant::AssistantModule::create(inputs_);
  std::unique_ptr<assistant::AssistantModule> module;
  try {
    module = co_await std::move(creating);
  } catch (const std::exception& e) {
    // The failure goes no further than the log: the code below still settles with a null module,
    // so waiting views can leave their loading state.
    CDL_WARN("assistant") << "The assistant did not start:" << e.what();
  }
  // self is tested first because the service may have been destroyed during the await, and
  // disposed_ could then not be read. No signal is sent on this path.
  if (!self || self->disposed_) {
    // The shell went while the module was built.
    if (module) module->dispose();
    co_return;
  }
  // Both fields are set before the signal, since the connected slots read module() and settled()
  // while it is being emitted.
  module_ = std::move(module);
  settled_ = true;
  Q_EMIT settledChanged();
}

// Marks the service disposed before the module is, so inputs_.alive already answers false during
// the module's own shutdown. The module object stays until destruction, and a second call returns
// at once.
void AssistantShellService::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (module_) module_->dispose();
}

AppShellFactories::Service AssistantShellService::factory(
    std::shared_ptr<platform::SecureStorage> secure, Tune tune) {
  return [secure, tune](const ShellContext& context) -> std::unique_ptr<ShellService> {
    if (!context.library || !context.sources) return nullptr;
    // When the context's shell is no AppShell this is null: the page snapshot then reports home
    // and no playback port is made.
    auto* shell = qobject_cast<AppShell*>(context.shell);
    assistant::AssistantModuleInputs inputs;
    QPointer<AppShell> guarded(shell);
    inputs.pageSnapshot = [guarded] {
      return guarded ? guarded->aiContext() : OrderedJson{{"page", "home"}};
    };
    inputs.library = context.library;
    inputs.sources = context.sources;
    // A cast from a null or different service gives null, so each of these three inputs keeps its
    // default when its service is absent.
    if (auto* plugins = dynamic_cast<PluginsShellService*>(context.plugins))
      inputs.plugins = plugins->manager();
    if (auto* processing = dynamic_cast<MediaProcessingShellService*>(context.mediaProcessing))
      inputs.processingService = processing->service();
    if (auto* subtitles = dynamic_cast<SubtitlesShellService*>(context.subtitles))
      inputs.subtitleService = subtitles->service();
    // Runs after the inputs above, so it can replace them. The secure, playback and alive inputs
    // are set later by the constructor, which overwrites whatever tune put there.
    if (tune) tune(inputs);
    // No playback port without a player: the assistant then neither plays nor controls.
    std::unique_ptr<ShellPlayback> playback;
    if (shell && context.backend) playback = std::make_unique<ShellPlayback>(shell);
    return std::make_unique<AssistantShellService>(
        std::move(inputs), secure ? secure : platform::systemSecureStorage(), std::move(playback));
  };
}

// ---- the chat controller -------------------------------------------------------------------

ChatShellService::ChatShellService(AssistantShellService& assistant) : assistant_(&assistant) {
  // Connected in the constructor, so ahead of any chat host. Qt calls slots in connection order:
  // the controller exists before the host's own settledChanged slot looks for it and could choose
  // the unavailable page.
  connect(&assistant, &AssistantShellService::settledChanged, this, &ChatShellService::build);
  // Covers an assistant that settled before this service was made, when no further signal would
  // come.
  build();
}

ChatShellService::~ChatShellService() { dispose(); }

// Runs from the constructor and on settledChanged; the guard lets it succeed once and makes it a
// no-op while the module is missing.
void ChatShellService::build() {
  if (controller_ || disposed_ || !assistant_ || !assistant_->module()) return;
  // Dictation reads its settings from the library's configuration database and the assistant's
  // secure store at every start and stop.
  assistant::AiChatController::VoiceFactory voice;
  LibraryService* library = assistant_->library();
  platform::SecureStorage* secure = assistant_->secure();
  // Without a library or a secure store the factory stays empty and the controller is made without
  // voice input. The captured pointers are bare, so both must outlive the factory's use.
  if (library && secure)
    voice = [library, secure](
                std::function<QString()> scope,
                assistant::AiChatInput& input) -> std::unique_ptr<assistant::ChatVoiceInput> {
      assistant::VoiceSettings settings(library->repository().configuration(), *secure);
      return std::make_unique<assistant::VoiceInputController>(std::move(scope), input, settings);
    };
  controller_ = std::make_unique<assistant::AiChatController>(assistant_->module()->coordinator(),
                                                              std::move(voice));
  Q_EMIT controllerChanged();
}

void ChatShellService::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The controller is shut down but kept, so controller() still returns it until this service is
  // destroyed.
  if (controller_) controller_->dispose();
}

AppShellFactories::Service ChatShellService::factory() {
  return [](const ShellContext& context) -> std::unique_ptr<ShellService> {
    // The assistant service must already be in the context when this runs; otherwise there is no
    // chat service.
    auto* assistant = dynamic_cast<AssistantShellService*>(context.assistant);
    if (!assistant) return nullptr;
    return std::make_unique<ChatShellService>(*assistant);
  };
}

// ---- the chat view -------------------------------------------------------------------------

namespace {

// Fills itself with the chat view once the module is built.
class AssistantChatHost : public QStackedWidget {
 public:
  AssistantChatHost(AppShell* shell, ChatShellService* chat, std::function<void()> back)
      : shell_(shell), chat_(chat), back_(std::move(back)) {
    // Tests the member, because the parameter was moved from in the initializer list. A back
    // callback marks the full-screen page, none the tab.
    setObjectName(back_ ? QStringLiteral("assistant-chat-page")
                        : QStringLiteral("assistant-chat-tab"));
    auto* waiting = new ContentState(
        [](const QWidget* w) { return AppLocalizations::of(w).shellLoading(); }, true);
    waiting->setObjectName(QStringLiteral("assistant-chat-loading"));
    // A QStackedWidget makes the first widget added its current one, so loading shows until fill()
    // picks another.
    addWidget(waiting);
    if (chat_) connect(chat_, &ChatShellService::controllerChanged, this, [this] { fill(); });
    if (chat_)
      connect(&chat_->assistant(), &AssistantShellService::settledChanged, this,
              [this] { fill(); });
    // Module and controller may be there already, in which case the view is made at once.
    fill();
  }
  QWidget* view() const { return view_; }

 private:
  // Safe to call repeatedly: the view is made once. Until then it keeps the loading page or, when
  // settled without module or controller, adds the unavailable page once.
  void fill() {
    if (view_ || !chat_) return;
    assistant::AssistantModule* module = chat_->assistant().module();
    if (!module || !chat_->controller()) {
      if (chat_->assistant().settled() && !unavailable_) {
        unavailable_ = new ContentState(
            [](const QWidget* w) { return AppLocalizations::of(w).shellUnavailable(); }, false);
        unavailable_->setObjectName(QStringLiteral("shell-unavailable"));
        addWidget(unavailable_);
        setCurrentWidget(unavailable_);
      }
      return;
    }
    assistant::AiChatViewOptions options;
    options.coordinator = &module->coordinator();
    options.controller = chat_->controller();
    options.toolsEnabled = [coordinator = &module->coordinator()] {
      return coordinator->configured();
    };
    // The callbacks below copy this guarded pointer rather than capturing the host, so they can
    // notice that the shell has gone.
    QPointer<AppShell> shell = shell_;
    options.onModelSettings = [shell] {
      if (shell) shell->modelSettings();
    };
    options.onOpenMedia = [shell](OrderedJson row) -> QCoro::Task<void> {
      if (!shell) throw std::runtime_error("Resource unavailable");
      QCoro::Task<void> opening = shell->openChatMedia(std::move(row));
      co_await std::move(opening);
    };
    options.transfers = &module->transfers();
    // An external service's tool under the name the user gave the service.
    options.toolTitle = [module](const QString& tool) -> std::optional<QString> {
      // Other tools give no title here: "search" returns nullopt, while a name such as "mcp_x" is
      // looked up among the external tools.
      if (!tool.startsWith(QLatin1String("mcp_"))) return std::nullopt;
      return module->externalTools().describe(tool);
    };
    options.holdTaskOutput = [module](const QString& task) { return module->holdTaskOutput(task); };
    options.onBack = back_;
    // Follows from the same callback, so a view with a way back is also the standalone one.
    options.standalone = bool(back_);
    view_ = new assistant::AiChatView(std::move(options));
    addWidget(view_);
    setCurrentWidget(view_);
  }

  QPointer<AppShell> shell_;
  QPointer<ChatShellService> chat_;
  std::function<void()> back_;
  // Null until fill() succeeds, which also makes it the mark that the work is done. The stacked
  // widget owns the view and the unavailable page.
  QWidget* view_ = nullptr;
  QWidget* unavailable_ = nullptr;
};

}  // namespace

QWidget* assistantChatView(AppShell* shell, ChatShellService* chat, std::function<void()> back) {
  return new AssistantChatHost(shell, chat, std::move(back));
}

AppShellFactories::Screen assistantChatViewFactory() {
  return [](const ShellContext& context) -> QWidget* {
    // The empty callback gives the tab form, without a way back.
    return assistantChatView(qobject_cast<AppShell*>(context.shell),
                             dynamic_cast<ChatShellService*>(context.chat), {});
  };
}

}  // namespace cdl
