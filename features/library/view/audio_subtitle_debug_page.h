#pragma once

#include <QCoroTask>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/speech/debug_subtitle_session.h"
#include "core/util/json.h"
#include "ui/adaptive/app_page.h"

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace cdl {

class AppButton;
class AppText;
class DebugCard;

// What the detail page hands the debug page about the version it opens.
struct AudioSubtitleTarget {
  ResourceRef resource;
  QString title;
  QString versionName;  // a file name or path: the run's resource name, the stem of exports
  std::optional<QString> episodeLabel;
  QString versionLabel;
};

// Tries subtitle generation on one version (route "AudioSubtitleDebugPage"): inspects its audio,
// takes a track, a range (the first 60 s by default) or the whole file and a backend, runs
// extraction alone or with recognition through its DebugSubtitleSession, shows every stage, the
// audio, the segments and a preview, and saves or exports the result. Leaving the page cancels
// what runs and discards every unsaved result of the session. Without a host, or without media
// processing, only "FFmpeg processing is not available in this build." shows.
class AudioSubtitleDebugPage : public AppPage {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "AudioSubtitleDebugPage";

  AudioSubtitleDebugPage(std::shared_ptr<SubtitleDebugHost> host, AudioSubtitleTarget target,
                         QWidget* parent = nullptr);
  ~AudioSubtitleDebugPage() override;

  // Where an export goes: the platform's save dialog unless a test sets another. None: the user
  // closed the dialog.
  using ExportLocationPicker =
      std::function<QCoro::Task<std::optional<QString>>(QWidget* context, QString suggested)>;
  static void setExportLocationPicker(ExportLocationPicker picker);
  // The body of the "Speech recognition" page that "Install or choose a model" opens (the
  // settings' speech-recognition section over the service's registry); none shows an empty list.
  using ModelSettingsFactory = std::function<QWidget*(QWidget* page)>;
  static void setModelSettingsFactory(ModelSettingsFactory factory);

  // ---- state, for the views and tests
  bool busy() const;
  const std::optional<SubtitleRunState>& runState() const { return runState_; }
  std::shared_ptr<SubtitleRun> run() const { return run_; }
  const std::optional<QString>& notice() const { return notice_; }
  const std::optional<QString>& selectedBackend() const { return selectedBackend_; }
  DebugSubtitleSession* session() const { return session_.get(); }

  // ---- actions (the buttons call them; tests await them)
  QCoro::Task<void> go(bool transcribe);
  QCoro::Task<void> generateWhole();
  QCoro::Task<void> refreshBackends();
  QCoro::Task<void> save();
  QCoro::Task<void> exportSubtitle();
  void cancelRun();
  void chooseFormat(SubtitleFormat format);
  void openModelSettings();

  void applyTheme(const AppTheme& theme) override;

 Q_SIGNALS:
  // After every refresh of the page (tests wait on it).
  void refreshed();

 private:
  struct Range {
    int64_t startMs = 0;
    std::optional<int64_t> endMs;
  };

  QCoro::Task<void> inspect();
  std::optional<Range> range() const;
  QCoro::Task<bool> confirmUpload(AsrBackendConfig config, Range range);
  QCoro::Task<bool> confirmWhole();
  void subscribe(std::shared_ptr<SubtitleRun> run);
  void buildBody();
  void refresh();
  void rebuildResults();
  void fillTracks();
  void fillBackends();
  QString backendLabel(const AsrBackendConfig& config) const;
  QString statusLine() const;
  std::optional<AsrBackendStatus> selectedStatus() const;
  bool tracksExist() const;
  bool durationKnown() const;
  QString text(int id) const;
  AppText* addText(QVBoxLayout* layout, const QString& name, int role);
  DebugCard* card(const QString& name);

  std::shared_ptr<SubtitleDebugHost> host_;
  AudioSubtitleTarget target_;
  bool available_ = false;
  std::unique_ptr<DebugSubtitleSession> session_;

  std::optional<ResourceAudioInfo> audioInfo_;
  std::optional<QString> inspectError_;
  std::optional<QString> selectedTrack_;
  bool whole_ = false;
  std::optional<QString> rangeError_;
  QList<AsrBackendConfig> backends_;
  std::optional<QString> selectedBackend_;
  QHash<QString, AsrBackendStatus> statuses_;
  int statusGeneration_ = 0;
  std::shared_ptr<SubtitleRun> run_;
  std::optional<SubtitleRunState> runState_;
  QMetaObject::Connection subscription_;
  SubtitleFormat format_ = SubtitleFormat::srt;
  std::optional<OrderedJson> saved_;
  std::optional<QString> notice_;

  // Views kept across refreshes.
  QWidget* column_ = nullptr;
  QVBoxLayout* columnLayout_ = nullptr;
  AppText* unavailable_ = nullptr;
  DebugCard* resourceCard_ = nullptr;
  DebugCard* inputCard_ = nullptr;
  DebugCard* recognitionCard_ = nullptr;
  DebugCard* actionsCard_ = nullptr;
  QWidget* results_ = nullptr;
  QVBoxLayout* resultsLayout_ = nullptr;
  QWidget* resourceRows_ = nullptr;
  AppText* inspectErrorText_ = nullptr;
  QWidget* inspecting_ = nullptr;
  AppText* noTracks_ = nullptr;
  QComboBox* track_ = nullptr;
  AppText* startLabel_ = nullptr;
  AppText* endLabel_ = nullptr;
  QLineEdit* start_ = nullptr;
  QLineEdit* end_ = nullptr;
  QAbstractButton* wholeBox_ = nullptr;
  AppText* wholeLabel_ = nullptr;
  AppText* hint_ = nullptr;
  AppText* rangeErrorText_ = nullptr;
  AppText* noBackend_ = nullptr;
  QComboBox* backend_ = nullptr;
  AppText* platformNote_ = nullptr;
  AppText* backendStatus_ = nullptr;
  AppButton* installModel_ = nullptr;
  AppButton* recheck_ = nullptr;
  AppButton* extract_ = nullptr;
  AppButton* transcribe_ = nullptr;
  AppButton* generateWhole_ = nullptr;
  AppButton* cancel_ = nullptr;
  AppText* blocked_ = nullptr;
  AppText* noticeText_ = nullptr;
  QString resourceRowsKey_;
  bool filling_ = false;
  bool saving_ = false;
  bool asking_ = false;
};

}  // namespace cdl
