/*
 * Lets the user choose how speech is recognised, manage the on-device models and open the pages of
 * custom services. The registry holds the choice of backend; the section keeps only what it must
 * wait for, namely the engine's state, the installed models and running downloads. Actions change
 * the registry or the model store and then build the whole content anew from the current state.
 * Download progress is the exception and updates one row in place. Asynchronous actions check
 * after each wait that the section still exists.
 */
#include "features/settings/asr_settings_section.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCoroSignal>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/asr_model_store.h"
#include "capabilities/speech/embedded_whisper_backend.h"
#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "features/settings/asr_http_service_settings_page.h"
#include "l10n/speech_settings_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "ui/files/local_file_pickers.h"

namespace cdl {

namespace {

using SST = SpeechSettingsText;

// The static inside the function is created at first use, so the lookup can be set at any point of
// the program's start. It is empty until then.
std::function<AsrBackendRegistry*()>& asrRegistryLookup() {
  static std::function<AsrBackendRegistry*()> lookup;
  return lookup;
}

// The mark of a choice row: a ring, filled in the accent colour while chosen.
class AsrRadioMark : public QWidget, public ThemeAware {
 public:
  explicit AsrRadioMark(bool on) : on_(on) {
    setFixedSize(20, 20);
    // Lets clicks fall through to the row below, which does the choosing.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    applyTheme(AppTheme::of(this));
  }
  void applyTheme(const AppTheme& theme) override {
    // The chosen state is fixed at construction, so only the colour can change here; a new choice
    // builds new rows with new marks.
    ring_ = on_ ? theme.colors.primary : theme.colors.mutedForeground;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ring_, 2));
    p.setBrush(Qt::NoBrush);
    // The 2 pixel pen is centred on the outline, so the ring covers 1 to 19 and fits the 20 pixel
    // widget without clipping. Its inner edge is at 3 and the dot starts at 6, which leaves a gap
    // of 3 pixels.
    p.drawEllipse(QRectF(2, 2, 16, 16));
    if (!on_) return;
    p.setPen(Qt::NoPen);
    p.setBrush(ring_);
    p.drawEllipse(QRectF(6, 6, 8, 8));
  }

 private:
  bool on_;
  QColor ring_;
};

// Presents a choice row to screen readers as a radio button, which a plain widget would not
// announce.
class AsrModeAccessible : public QAccessibleWidget {
 public:
  explicit AsrModeAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::RadioButton) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    // Asked of the row at each query, so no copy can go stale. The cast relies on the factory
    // below, which creates this class only for an AsrModeRow.
    s.checked = static_cast<AsrModeRow*>(widget())->selected();
    return s;
  }
};

QAccessibleInterface* asrModeAccessibility(const QString& key, QObject* object) {
  // Qt offers the factory many class names; returning null for the others lets it go on to its
  // other factories. The string must match the class's full name, namespace included, so a rename
  // has to change it here too.
  if (key != QLatin1String("cdl::AsrModeRow")) return nullptr;
  auto* row = qobject_cast<AsrModeRow*>(object);
  return row ? new AsrModeAccessible(row) : nullptr;
}

// Completes once the page has left its navigator's stack (or is gone): at the pop, not at the
// deferred deletion after it.
QCoro::Task<void> asrPageClosed(QPointer<QWidget> page) {
  QPointer<AppNavigator> navigator = page ? AppNavigator::of(page) : nullptr;
  // stackChanged also fires when other pages come or go, so the state is tested again after each
  // signal. With no page or no navigator the loop is not entered and the task completes at once.
  while (page && navigator && navigator->canPopPage(page)) {
    QCoro::Task<bool> waiting = waitForSignal(navigator.data(), &AppNavigator::stackChanged);
    co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
  }
}

// The file the user picks for an import, none when the dialog is cancelled. No type filter:
// model files carry no fixed extension.
QCoro::Task<std::optional<QString>> asrPickModelFile(QWidget* parent, QString title) {
  QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr);
  dialog->setObjectName(QStringLiteral("asr-import-dialog"));
  dialog->setWindowTitle(title);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  QCoro::Task<std::optional<QString>> choosing = chosenDialogPath(dialog);
  std::optional<QString> path = co_await std::move(choosing);  // g++ 12: see docs/ARCHITECTURE.md
  co_return path;
}

// The sentence that says why the engine cannot run, by its reason; the library's own failure
// for a reason this version does not know.
SST asrEngineReasonText(const QString& reason) {
  if (reason == QLatin1String("no_cpu_code")) return SST::EngineNoCpuCode;
  if (reason == QLatin1String("cpu_code_unloadable")) return SST::EngineCpuCodeUnloadable;
  if (reason == QLatin1String("library_path_unknown")) return SST::EngineLibraryPathUnknown;
  return SST::EngineMissing;
}

// The accessible name is separate because several model rows show the same button text; callers
// add the model's label so that the buttons can be told apart by ear.
AppButton* asrSmallButton(const QString& label, AppButtonVariant variant, const QString& name,
                          const QString& accessibleName) {
  auto* button = new AppButton(label, variant);
  button->setButtonHeight(32);
  button->setObjectName(name);
  button->setAccessibleName(accessibleName);
  return button;
}

}  // namespace

void setSettingsAsrRegistryLookup(std::function<AsrBackendRegistry*()> lookup) {
  // Replaces an earlier lookup. An empty function makes settingsAsrServices() build its own
  // registry again.
  asrRegistryLookup() = std::move(lookup);
}

// Returns either both services or neither. A registry from the lookup wins; otherwise one is built
// on the library's configuration. Callers can take an empty registry as the sign that speech
// settings are unavailable.
AsrSettingsServices settingsAsrServices(LibraryService* library) {
  AsrSettingsServices services;
  if (const auto& lookup = asrRegistryLookup())
    if (AsrBackendRegistry* shared = lookup())
      // Borrowed: the shell owns it and outlives its pages.
      services.registry = std::shared_ptr<AsrBackendRegistry>(std::shared_ptr<void>(), shared);
  if (!services.registry && !library) return {};
  // The store resolves the default model directory on first use.
  services.models = std::make_shared<AsrModelStore>();
  if (!services.registry) {
    // The model store is passed as a bare pointer, so the registry must not outlive it; the copy
    // in the deleter ties the two together.
    try {
      // The registry holds the store by pointer: its deleter keeps the store alive with it.
      std::shared_ptr<AsrModelStore> models = services.models;
      services.registry = std::shared_ptr<AsrBackendRegistry>(
          new AsrBackendRegistry(library->repository().configuration(), models.get()),
          [models](AsrBackendRegistry* registry) { delete registry; });
    } catch (const std::exception& e) {
      // Called from a tap: a failure must not leave the slot. The entry then opens "Unavailable".
      CDL_WARN("speech") << "The speech backends could not be read:" << e.what();
      // A fresh empty value and not services, whose model store is already set by now.
      return {};
    }
  }
  return services;
}

// The options are taken by value, so adding the mark does not alter the caller's copy. The lambda
// returns a copy, which leaves options.description readable in the constructor's body.
AsrModeRow::AsrModeRow(const QString& label, bool selected, Options options)
    : SettingsRow(label,
                  [&] {
                    options.leading = new AsrRadioMark(selected);
                    return options;
                  }()),
      selected_(selected) {
  // The static's initialiser runs once per process, so building further rows does not install the
  // factory again.
  static const bool installed = [] {
    QAccessible::installFactory(asrModeAccessibility);
    return true;
  }();
  Q_UNUSED(installed);
  if (!options.description.isEmpty()) setAccessibleDescription(options.description);
}

// The first build shows what the registry knows at once, with no model listed as installed yet;
// reload() fills in the rest later. The registry and the model store must both be set, since they
// are used without a check.
AsrSettingsSection::AsrSettingsSection(AsrSettingsServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  setObjectName(QStringLiteral("asr"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  rebuild();
  followLanguage(this, [this] { rebuild(); });
  detach(reload(), QStringLiteral("speech models reload"));
}

std::optional<QString> AsrSettingsSection::modelMessage() const {
  // As an identifier the message survives a language change; the text is looked up at each call.
  if (!modelMessage_) return std::nullopt;
  return speechSettingsText(this, *modelMessage_);
}

QString AsrSettingsSection::mb(qint64 bytes) {
  // Divides by 1024 * 1024 and rounds to the nearest whole number, halves upward: 1572864 bytes
  // are 1.5 and give "2 MB", while 400000 bytes give "0 MB".
  return QString::number(qint64(std::llround(double(bytes) / 1048576.0))) + QStringLiteral(" MB");
}

// Reads the engine's state and the installed models one after the other and applies both only
// after the second wait, so the content is never built from one new and one old answer.
QCoro::Task<void> AsrSettingsSection::reload() {
  QPointer<AsrSettingsSection> self(this);
  std::shared_ptr<AsrModelStore> models = services_.models;
  // An engine handed in with the services takes precedence over the shared one.
  WhisperEngine* engine =
      services_.engine ? services_.engine : EmbeddedWhisperBackend::sharedEngine();
  QCoro::Task<AsrEngineInfo> probing = engine->readInfo();
  const AsrEngineInfo info = co_await std::move(probing);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self) co_return;
  QCoro::Task<QSet<QString>> reading = models->installed();
  const QSet<QString> installed = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  // Checked after each wait, since the section can be deleted during either of them.
  if (!self) co_return;
  // Clearing first removes a reason left from an earlier reload once the engine has become
  // available.
  self->engineUnavailable_.reset();
  if (!info.available) self->engineUnavailable_ = info.reason;
  self->installedModels_ = installed;
  ++self->reloads_;
  self->rebuild();
}

void AsrSettingsSection::makeDefault(const QString& id) {
  // Called from a tap: a failure (the database) must not leave the event handler.
  try {
    services_.registry->selectDefault(id);
  } catch (const std::exception& e) {
    CDL_WARN("speech") << "Choosing" << id << "failed:" << e.what();
  }
  // Runs after a failure too, so the marks go back to what the registry really holds.
  rebuild();
}

// Takes the first HTTP service in the registry's order as the default. With none configured there
// is nothing to select, so the page for adding one opens and the current default stays for now.
void AsrSettingsSection::chooseCustom() {
  for (const AsrBackendConfig& config : services_.registry->list()) {
    if (config.kind == QLatin1String("http")) {
      makeDefault(config.id);
      return;
    }
  }
  detach(editHttp(std::nullopt), QStringLiteral("speech service page"));
}

// Saves the model in the on-device backend and then makes that backend the default. In this order
// a failed save leaves the default as it was.
void AsrSettingsSection::select(QString modelId) {
  const std::optional<AsrBackendConfig> embedded =
      services_.registry->get(QStringLiteral("embedded"));
  if (!embedded) return;
  try {
    services_.registry->save(embedded->copyWith(modelId));
    services_.registry->selectDefault(QStringLiteral("embedded"));
  } catch (const std::exception& e) {
    CDL_WARN("speech") << "Using" << modelId << "failed:" << e.what();
  }
  rebuild();
}

// Shows a model's download from start to end: the entry in downloadProgress_ marks the row as
// downloading, the signal moves the number, and the entry goes away however the wait ends. The
// final reload finds out whether the model is now installed.
QCoro::Task<void> AsrSettingsSection::download(QString modelId) {
  QPointer<AsrSettingsSection> self(this);
  // A download of this model that is already running is followed again.
  std::shared_ptr<AsrModelDownload> running = services_.models->download(modelId);
  // The entry must exist before rebuild(), which decides by it whether to show Cancel or Download.
  // The old failure message is cleared for the same build.
  downloadProgress_[modelId] = 0;
  modelMessage_.reset();
  rebuild();
  QMetaObject::Connection following =
      connect(running.get(), &AsrModelDownload::progress, this, [this, modelId](qint64 received) {
        // A late signal is dropped once the entry is gone. Writing through operator[] would create
        // it again and leave the row stuck as downloading.
        if (!downloadProgress_.contains(modelId)) return;
        downloadProgress_[modelId] = received;
        showProgress(modelId);
      });
  bool failed = false;
  QCoro::Task<void> finishing = running->done();
  try {
    // A cancelled download counts as neither failed nor worth a log entry, so its empty handler
    // stands before the general one.
    co_await std::move(finishing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const AsrModelCancelled&) {
  } catch (const std::exception& e) {
    CDL_WARN("speech") << "Downloading" << modelId << "failed:" << e.what();
    failed = true;
  }
  // Several calls can follow the same download, so each ends only its own connection. The handle
  // belongs to the coroutine and can be used even if the section is gone.
  QObject::disconnect(following);
  if (!self) co_return;
  if (failed) self->modelMessage_ = SST::DownloadFailed;
  self->downloadProgress_.remove(modelId);
  // Takes the progress row away at once. The reload that follows has to wait for the engine and
  // the disk before it draws again.
  self->rebuild();
  QCoro::Task<void> reloading = self->reload();
  co_await std::move(reloading);
}

// Only asks for the stop. The row changes when the wait in download() ends and removes the entry;
// with no active download nothing happens.
void AsrSettingsSection::cancel(const QString& modelId) {
  if (std::shared_ptr<AsrModelDownload> running = services_.models->activeDownload(modelId))
    running->cancel();
}

QCoro::Task<void> AsrSettingsSection::remove(QString modelId) {
  QPointer<AsrSettingsSection> self(this);
  // A pointer of its own keeps the store alive during the removal, even if the section is deleted
  // meanwhile.
  std::shared_ptr<AsrModelStore> models = services_.models;
  QCoro::Task<void> removing = models->remove(modelId);
  co_await std::move(removing);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self) co_return;
  QCoro::Task<void> reloading = self->reload();
  co_await std::move(reloading);
}

// Asks for a file, hands it to the model store and reloads. A refused file still leads to the
// reload, which also brings the failure message onto the screen.
QCoro::Task<void> AsrSettingsSection::importModel() {
  QPointer<AsrSettingsSection> self(this);
  std::shared_ptr<AsrModelStore> models = services_.models;
  QCoro::Task<std::optional<QString>> picking =
      asrPickModelFile(this, speechSettingsText(this, SST::ImportDialogTitle));
  const std::optional<QString> file = co_await std::move(picking);
  // A cancelled dialog and a section closed behind the dialog both end here without any change.
  if (!file || !self) co_return;
  QCoro::Task<AsrModelSpec> importing = models->import(*file);
  bool rejected = false;
  try {
    co_await std::move(importing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const AsrModelFormatError& e) {
    CDL_WARN("speech") << "The model file was refused:" << e.what();
    rejected = true;
  }
  // Other failures (the copy could not be written) pass on to the detached task's log.
  if (!self) co_return;
  if (rejected) self->modelMessage_ = SST::ImportFailed;
  QCoro::Task<void> reloading = self->reload();
  co_await std::move(reloading);
}

// Opens the service page for the given entry, or for a new one when none is given, and waits until
// it has gone. Without a navigator around the section nothing opens.
QCoro::Task<void> AsrSettingsSection::editHttp(std::optional<AsrBackendConfig> config) {
  QPointer<AsrSettingsSection> self(this);
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator) co_return;
  QPointer<QWidget> page = new AsrHttpServiceSettingsPage(services_.registry, config);
  navigator->push(page, QStringLiteral("AsrHttpServiceSettingsPage"));
  broadcastTheme(page);
  QCoro::Task<void> closing = asrPageClosed(page);
  co_await std::move(closing);  // g++ 12: see docs/ARCHITECTURE.md
  // The page reports no result, so the content is built again however it was closed, whether by
  // saving, removing or going back.
  if (self) self->rebuild();
}

// Writes the received size into the row that is already on screen, using the same wording as
// modelsSection(); the two texts must be changed together.
void AsrSettingsSection::showProgress(const QString& modelId) {
  SettingsRow* row = modelRows_.value(modelId);
  const std::optional<AsrModelSpec> spec = asrModelSpec(modelId);
  // There is no row when another backend has become the default during a download, because the
  // model list is then hidden. The count goes on in downloadProgress_, and the next build with the
  // list picks it up.
  if (!row || !spec) return;
  // In place: the row keeps its Cancel button and the keyboard focus.
  row->setDescription(speechSettingsText(this, SST::DownloadingPrefix) +
                      mb(downloadProgress_.value(modelId)) + speechSettingsText(this, SST::Of) +
                      mb(spec->bytes));
}

// The row pointers belong to the old content, so they are cleared before build(), which enters new
// ones only when the model list is shown.
void AsrSettingsSection::rebuild() {
  QWidget* old = content_;
  modelRows_.clear();
  content_ = build();
  layout()->addWidget(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
  emit rebuilt();
}

QWidget* AsrSettingsSection::build() {
  auto* root = new QWidget;
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto t = [this](SST id) { return speechSettingsText(this, id); };

  const QList<AsrBackendConfig> backends = services_.registry->list();
  const std::optional<AsrBackendConfig> chosen =
      services_.registry->get(services_.registry->defaultBackendId());
  // When the default id has no entry in the registry, the platform recogniser is shown as chosen.
  const QString defaultKind = chosen ? chosen->kind : QStringLiteral("platform");
  const QString defaultId = chosen ? chosen->id : QStringLiteral("platform");

  // 1. How recognition runs.
  QList<QWidget*> modes;
  const QList<std::tuple<QString, SST, SST>> kinds{
      {QStringLiteral("platform"), SST::Online, SST::OnlineDescription},
      {QStringLiteral("embedded"), SST::OnDevice,
       asrModelOrigin().isEmpty() ? SST::OnDeviceDescriptionImport : SST::OnDeviceDescription},
      {QStringLiteral("http"), SST::CustomApi, SST::CustomApiDescription}};
  for (const auto& [kind, title, description] : kinds) {
    SettingsRow::Options o;
    // A missing engine replaces the description with the reason but leaves the row selectable.
    o.description = kind == QLatin1String("embedded") && engineUnavailable_
                        ? t(asrEngineReasonText(*engineUnavailable_))
                        : t(description);
    const QString k = kind;
    // For the first two kinds the name is also the backend's id, so it can be made the default
    // directly. HTTP services each have their own id, and one has to be picked first.
    if (k == QLatin1String("http"))
      o.onTap = [this] { chooseCustom(); };
    else
      o.onTap = [this, k] { makeDefault(k); };
    // Compared by kind and not by id, so the custom row is marked whichever HTTP service is the
    // default.
    auto* row = new AsrModeRow(t(title), defaultKind == kind, o);
    row->setObjectName(QStringLiteral("asr-mode-") + kind);
    modes << row;
  }
  auto* recognition = new SettingsSection(t(SST::Recognition), modes);
  recognition->setObjectName(QStringLiteral("asr-recognition"));
  column->addWidget(recognition);

  // 2. The on-device models, while the on-device backend is in use.
  if (defaultKind == QLatin1String("embedded")) {
    const std::optional<AsrBackendConfig> embedded =
        services_.registry->get(QStringLiteral("embedded"));
    // Without a stored entry a default-constructed one stands in, so the model list still appears.
    column->addWidget(modelsSection(embedded.value_or(AsrBackendConfig{})));
  }

  // 3. Custom services.
  QList<QWidget*> services;
  // Custom services are listed whichever backend is the default, unlike the models above.
  for (const AsrBackendConfig& config : backends) {
    if (config.kind != QLatin1String("http")) continue;
    SettingsRow::Options o;
    o.chevron = true;
    QString subtitle = config.host() + QStringLiteral(" · ") + config.modelId;
    if (config.id == defaultId) subtitle += QStringLiteral(" · ") + t(SST::InstalledInUse);
    o.description = subtitle;
    // The row's handler runs long after the list has gone out of scope, so it carries its own copy
    // of the entry.
    const AsrBackendConfig edited = config;
    o.onTap = [this, edited] { detach(editHttp(edited), QStringLiteral("speech service page")); };
    auto* row = new SettingsRow(config.name, o);
    // Names and hosts are the user's, never markup.
    row->labelView()->setTextFormat(Qt::PlainText);
    if (row->descriptionView()) row->descriptionView()->setTextFormat(Qt::PlainText);
    row->setAccessibleDescription(subtitle);
    row->setObjectName(QStringLiteral("asr-service-") + config.id);
    services << row;
  }
  SettingsRow::Options add;
  add.chevron = true;
  add.onTap = [this] { detach(editHttp(std::nullopt), QStringLiteral("speech service page")); };
  auto* addRow = new SettingsRow(t(SST::AddService), add);
  addRow->setObjectName(QStringLiteral("asr-add-service"));
  services << addRow;
  auto* custom = new SettingsSection(t(SST::CustomApi), services);
  custom->setObjectName(QStringLiteral("asr-services"));
  column->addWidget(custom);
  return root;
}

// Gives each catalogue model one row, whose state is tested in a fixed order: downloading,
// installed, downloadable, and last not available for download. The order decides which buttons
// appear.
QWidget* AsrSettingsSection::modelsSection(const AsrBackendConfig& embedded) {
  auto t = [this](SST id) { return speechSettingsText(this, id); };
  // Without a download origin built in or configured, models come only from an imported file.
  const bool canDownload = !asrModelOrigin().isEmpty();
  QList<QWidget*> rows;
  for (const AsrModelSpec& spec : asrModelCatalogue()) {
    const QString id = spec.id;
    const QString base = QStringLiteral("asr-model-") + id;
    QString subtitle;
    QList<AppButton*> buttons;
    // Tested before the installed state, so a model with a running download offers only Cancel and
    // can be neither used nor removed.
    if (downloadProgress_.contains(id)) {
      subtitle =
          t(SST::DownloadingPrefix) + mb(downloadProgress_.value(id)) + t(SST::Of) + mb(spec.bytes);
      auto* cancelButton =
          asrSmallButton(t(SST::Cancel), AppButtonVariant::Ghost, base + QStringLiteral("-cancel"),
                         t(SST::Cancel) + QLatin1Char(' ') + spec.label);
      connect(cancelButton, &QAbstractButton::clicked, this, [this, id] { cancel(id); });
      buttons << cancelButton;
    } else if (installedModels_.contains(id)) {
      // build() calls this only while the on-device backend is the default, so a matching model id
      // is enough to mean in use. Such a model gets no Use button but can still be removed.
      const bool inUse = embedded.modelId == id;
      subtitle = t(inUse ? SST::InstalledInUse : SST::Installed);
      if (!inUse) {
        auto* use =
            asrSmallButton(t(SST::Use), AppButtonVariant::Outline, base + QStringLiteral("-use"),
                           t(SST::Use) + QLatin1Char(' ') + spec.label);
        connect(use, &QAbstractButton::clicked, this, [this, id] { select(id); });
        buttons << use;
      }
      auto* removeButton =
          asrSmallButton(t(SST::Remove), AppButtonVariant::Ghost, base + QStringLiteral("-remove"),
                         t(SST::Remove) + QLatin1Char(' ') + spec.label);
      removeButton->setProperty("destructiveText", true);
      connect(removeButton, &QAbstractButton::clicked, this,
              [this, id] { detach(remove(id), QStringLiteral("speech model removal")); });
      buttons << removeButton;
    } else if (canDownload) {
      subtitle = t(SST::NotInstalled);
      auto* get = asrSmallButton(t(SST::Download), AppButtonVariant::Outline,
                                 base + QStringLiteral("-download"),
                                 t(SST::Download) + QLatin1Char(' ') + spec.label);
      connect(get, &QAbstractButton::clicked, this,
              [this, id] { detach(download(id), QStringLiteral("speech model download")); });
      buttons << get;
    } else {
      // Without an origin the row is only informative: it has no button, and its trailing widget
      // stays empty.
      subtitle = t(SST::NotInstalled);
    }
    auto* trailing = new QWidget;
    auto* line = new QHBoxLayout(trailing);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    for (AppButton* button : buttons) line->addWidget(button);
    SettingsRow::Options o;
    o.description = subtitle;
    o.trailing = trailing;
    auto* row = new SettingsRow(spec.label + QStringLiteral(" · ") + mb(spec.bytes), o);
    row->setObjectName(base);
    row->setAccessibleDescription(subtitle);
    // Registers the row under its model id so that showProgress() can find it until the next
    // rebuild.
    modelRows_.insert(id, row);
    rows << row;
  }
  SettingsRow::Options importing;
  importing.chevron = true;
  // Offered in every case, as importing needs no download origin.
  importing.onTap = [this] { detach(importModel(), QStringLiteral("speech model import")); };
  auto* importRow = new SettingsRow(t(SST::ImportModel), importing);
  importRow->setObjectName(QStringLiteral("asr-import-model"));
  rows << importRow;
  // A pending failure message takes the place of the section's description. It is replaced by the
  // next failure or cleared when a download starts.
  auto* section =
      new SettingsSection(t(SST::Models), rows,
                          t(modelMessage_.value_or(canDownload ? SST::ModelsDescription
                                                               : SST::ModelsDescriptionImport)));
  section->setObjectName(QStringLiteral("asr-models"));
  return section;
}

}  // namespace cdl
