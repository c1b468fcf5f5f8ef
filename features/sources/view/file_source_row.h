#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "data/library/library_file_sources.h"
#include "data/sources/config/source_config.h"
#include "features/sources/controller/file_source_controller.h"
#include "features/sources/view/file_source_browser_page.h"

class QVBoxLayout;

namespace cdl {

class AppText;
class SourceActionsMenu;
class SourceListRow;

// The stored status and error of a file source as a row shows them: "Disabled" for a disabled
// one, "Scanning · <n> media files found" while it scans, else the status label with the
// metadata progress, or the number of items left when they all wait for the network; the error
// (if any) follows after " · ".
struct FileSourceRowState {
  bool enabled = false;
  bool scanningNow = false;
  qint64 scraped = 0;            // metadata items done
  qint64 toScrape = 0;           // metadata items in all
  qint64 waitingForNetwork = 0;  // unfinished ones that wait for the network
  qint64 unfinished() const { return toScrape - scraped; }
  // Nothing left can proceed until the network answers: the line says so, with one count.
  bool offline() const { return waitingForNetwork > 0 && waitingForNetwork >= unfinished(); }
  bool scraping() const { return toScrape > 0 && scraped < toScrape && !offline(); }
  QString displayName;
  QString statusLine;   // with the error suffix
  bool failed = false;  // an error is stored: the line is drawn in the destructive colour
  bool browsable = false;
  bool rescannable = false;
};
FileSourceRowState fileSourceRowState(const FileSource& source,
                                      const FileSourceController& controller,
                                      const std::optional<SourceConfig>& config,
                                      const QWidget* context);

// One file source: folder glyph, its name, its root and its status line (with a progress bar
// while it scans or its metadata is fetched), and the actions menu (Rescan, Browse files, Edit,
// Disable or Enable, Remove). Tapping it browses its files when it can. Rebuilt, not updated,
// whenever the file source, the controller or the connection changes; its counts are taken in
// as the library's query thread gives them.
class FileSourceRow : public QWidget {
  Q_OBJECT
 public:
  FileSourceRow(FileSource source, FileSourceController* controller,
                std::optional<SourceConfig> config, SourcePlay onPlay, QWidget* parent = nullptr);

  const FileSourceRowState& state() const { return state_; }
  SourceListRow* row() const { return row_; }
  SourceActionsMenu* menu() const { return menu_; }
  AppText* statusView() const { return status_; }
  // The bar under the status line, or null when there is none.
  QWidget* progressBar() const { return progress_; }
  void browse();
  ~FileSourceRow() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void watchCounts(bool watching);
  void placeProgressBar();
  void applyCounts();

  FileSource source_;
  QPointer<FileSourceController> controller_;
  std::optional<SourceConfig> config_;
  SourcePlay onPlay_;
  FileSourceRowState state_;
  SourceListRow* row_ = nullptr;
  SourceActionsMenu* menu_ = nullptr;
  AppText* status_ = nullptr;
  QVBoxLayout* statusColumn_ = nullptr;
  QWidget* progress_ = nullptr;
  QPointer<LibraryScanner> counts_;  // while the row is shown and watches its counts
};

// The 2-pixel bar of a row: done/total, or moving when total is 0.
class FileSourceProgressBar : public QWidget {
  Q_OBJECT
 public:
  FileSourceProgressBar(qint64 done, qint64 total, QWidget* parent = nullptr);
  bool indeterminate() const { return total_ <= 0; }
  double fraction() const;
  QSize sizeHint() const override { return {120, 2}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  qint64 done_;
  qint64 total_;
  int phase_ = 0;
  int timer_ = 0;
};

// The sources page's text for the controller's last failure.
QString fileSourceFailureText(const QWidget* context, FileSourceFailure failure);

// A stored scan status in the language of the context's view; an unknown one as it is stored.
QString fileSourceStatusText(const QWidget* context, const QString& status);
// A stored scan error as shown: the recovery's marker reads "Please scan again".
std::optional<QString> fileSourceErrorText(const QWidget* context,
                                           const std::optional<QString>& error);

// "Add folder": the scope picker (the root may be chosen), a name prompt proposing the
// controller's suggestion, then FileSourceController::add.
QCoro::Task<void> addFileSource(QWidget* context, FileSourceController* controller,
                                QString connectionId);
// The one-line name dialog: the trimmed text, or none when cancelled. Save stays inert while
// the text is blank.
QCoro::Task<std::optional<QString>> promptFileSourceName(QWidget* context, QString title,
                                                         QString initial);
// Confirms with the impact counted before the dialog opened, then removes; a failure is a toast.
QCoro::Task<void> removeFileSourceConfirmed(QWidget* context, FileSourceController* controller,
                                            QString id);
// Asks for a new name and renames; a failure is a toast.
QCoro::Task<void> renameFileSourcePrompt(QWidget* context, FileSourceController* controller,
                                         QString id, QString currentName);

}  // namespace cdl
