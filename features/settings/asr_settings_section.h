#pragma once

#include <QCoroTask>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/speech/asr_backend_config.h"
#include "l10n/speech_settings_texts.h"
#include "ui/components/settings_section.h"

namespace cdl {

class AsrBackendRegistry;
class AsrModelStore;
class LibraryService;
class WhisperEngine;

// What the speech pages work on: a backend registry and the on-device model store.
struct AsrSettingsServices {
  std::shared_ptr<AsrBackendRegistry> registry;
  std::shared_ptr<AsrModelStore> models;
  // The on-device engine whose availability the section shows; none: the process's shared one.
  WhisperEngine* engine = nullptr;
  explicit operator bool() const { return registry && models; }
};

// The registry of the shell's subtitle generation while the lookup below gives one, else a
// registry of the pages' own over the library's configuration database; with a model store of
// the default model directory (stores share their directory and running downloads). Empty
// without either.
AsrSettingsServices settingsAsrServices(LibraryService* library);
// Where the shell publishes the registry of its subtitle generation (none: each page builds its
// own). The shell keeps the registry alive while the lookup can return it.
void setSettingsAsrRegistryLookup(std::function<AsrBackendRegistry*()> lookup);

// One choice of the "Recognition" section: a row announced as a radio button, checked while its
// kind is the default backend's.
class AsrModeRow : public SettingsRow {
  Q_OBJECT
 public:
  AsrModeRow(const QString& label, bool selected, Options options);
  bool selected() const { return selected_; }

 private:
  bool selected_;
};

// Chooses the backend that generates subtitles (online, on device, custom HTTP services),
// manages the on-device models (download with progress, cancel, use, remove, import) and opens
// the page that adds or edits an HTTP service. Everything shown is read from the registry and its
// model store at each rebuild; the section keeps only the installed ids of its last reload, the
// downloads it follows and the last model failure.
class AsrSettingsSection : public QWidget {
  Q_OBJECT
 public:
  explicit AsrSettingsSection(AsrSettingsServices services, QWidget* parent = nullptr);

  AsrBackendRegistry& registry() const { return *services_.registry; }
  AsrModelStore& models() const { return *services_.models; }
  const QSet<QString>& installedModels() const { return installedModels_; }
  const QMap<QString, qint64>& downloadProgress() const { return downloadProgress_; }
  // The last download or import failure in the window's language, absent when none.
  std::optional<QString> modelMessage() const;
  // Reloads of the installed models that have finished.
  int reloads() const { return reloads_; }
  // Why on-device recognition cannot run (the engine's reason), absent while it can or before
  // the first reload.
  std::optional<QString> engineUnavailable() const { return engineUnavailable_; }

  // Whole megabytes, halves away from zero: 77691713 gives "74 MB".
  static QString mb(qint64 bytes);

 signals:
  // After every rebuild (tests wait on it).
  void rebuilt();

 private:
  QCoro::Task<void> reload();
  void select(QString modelId);
  void makeDefault(const QString& id);
  void chooseCustom();
  QCoro::Task<void> download(QString modelId);
  void cancel(const QString& modelId);
  QCoro::Task<void> remove(QString modelId);
  QCoro::Task<void> importModel();
  QCoro::Task<void> editHttp(std::optional<AsrBackendConfig> config);
  void showProgress(const QString& modelId);
  void rebuild();
  QWidget* build();
  QWidget* modelsSection(const AsrBackendConfig& embedded);

  AsrSettingsServices services_;
  QSet<QString> installedModels_;
  QMap<QString, qint64> downloadProgress_;
  // Kept as its text id: a language switch shows it in the new language.
  std::optional<SpeechSettingsText> modelMessage_;
  int reloads_ = 0;
  std::optional<QString> engineUnavailable_;
  QMap<QString, QPointer<SettingsRow>> modelRows_;
  QWidget* content_ = nullptr;
};

}  // namespace cdl
