#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "packages/playback/player_backend.h"

class QScrollArea;

namespace cdl::player {

class SubtitleAlignmentController;
class SubtitleController;

// What the panel keeps of its own while it is shown: the tab and the reference dialog's state.
// Shared by the views a host builds one after another; back to the start when the last view
// goes (the panel was closed).
class SubtitleAlignmentPanelState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  int tab = 0;  // 0 reference alignment, 1 manual offset, 2 history
  bool picking = false;
  bool pickFailed = false;
  int views = 0;
  int shownEpoch = 0;  // moves on every close

  void setTab(int value);
  void viewAdded() { ++views; }
  void viewRemoved();
  void notify() { emit changed(); }

 signals:
  void changed();
};

struct SubtitleAlignmentPanelInputs {
  SubtitleAlignmentController* alignment = nullptr;
  SubtitleController* subtitles = nullptr;
  // The reference file dialog: a file, none when cancelled; throws when the dialog failed.
  std::function<QCoro::Task<std::optional<QUrl>>()> pickFile;
  std::function<void()> onAddFile;
  std::function<void()> onClose;
  std::function<QCoro::Task<void>(playback::Micros)> onSeek;
  // True while an engine is active.
  std::function<bool()> supportsDelays;
};

// The player's side panel for subtitle alignment: reference alignment, manual offset and the
// session's history. Holds no alignment state: it renders the two controllers, rebuilding on
// their changes, and calls their operations without awaiting them.
class SubtitleAlignmentPanel : public QWidget {
  Q_OBJECT
 public:
  explicit SubtitleAlignmentPanel(SubtitleAlignmentPanelInputs inputs,
                                  std::shared_ptr<SubtitleAlignmentPanelState> state = {},
                                  QWidget* parent = nullptr);
  ~SubtitleAlignmentPanel() override;

  const SubtitleAlignmentPanelState& panelState() const { return *state_; }
  void rebuild();
  // The reference pick; public for the page's tests.
  void pickReference();

  // "75:02.500" for 4,502,500 ms.
  static QString anchorTime(qint64 ms);
  // The note shown for a controller error code.
  static QString errorText(const QWidget* context, const QString& code);

 private:
  QWidget* buildReferenceTab();
  QWidget* buildManualTab();
  QWidget* buildHistoryTab();
  QWidget* buildFooter();

  SubtitleAlignmentPanelInputs inputs_;
  std::shared_ptr<SubtitleAlignmentPanelState> state_;
  QWidget* content_ = nullptr;
  QPointer<QScrollArea> body_;
};

}  // namespace cdl::player
