#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "capabilities/sources/source_manager.h"
#include "core/util/json.h"
#include "data/library/media_models.h"

class QWidget;

namespace cdl {

class ArtworkService;
class LibraryService;

// What the detail page of a row is made with: the services, the row and the opener's two
// operations for the versions it lists.
struct MediaDetailRequest {
  LibraryService* library = nullptr;
  SourceManager* sources = nullptr;
  ArtworkService* artwork = nullptr;
  Json row;  // a listing or continue-watching row ("id", "title", ...)
  // Plays a version; `asking` is the page (or a view on it) that asked.
  std::function<QCoro::Task<void>(QWidget* asking, MediaVersion version)> play;
  std::function<QString(const MediaVersion&)> versionLabel;
};

// Opens detail pages and versions for the library screens of one host view. Plays started from
// the host or any detail page it opened are serialised: while one version opens, other taps do
// nothing. A stream opened for a view that closed meanwhile is released and not played.
class MediaOpener : public QObject {
  Q_OBJECT
 public:
  static inline const QString kDetailRoute = QStringLiteral("MediaDetailPage");

  // Takes the shell's play operation, which then owns the selection's stream.
  using PlayOperation = std::function<QCoro::Task<void>(SourceSelection)>;
  // Makes the detail page widget for a request (the detail page plugs itself in here).
  using DetailPageFactory = std::function<QWidget*(MediaDetailRequest)>;

  struct Options {
    LibraryService* library = nullptr;
    SourceManager* sources = nullptr;
    ArtworkService* artwork = nullptr;
    PlayOperation play;
  };

  // host: the view whose navigator opens detail pages and whose life bounds every play.
  MediaOpener(QWidget* host, Options options);
  ~MediaOpener() override;

  // The factory of openers that have none of their own, read at each openDetail; empty until
  // the detail page registers one.
  static void setDefaultDetailPageFactory(DetailPageFactory factory);
  static const DetailPageFactory& defaultDetailPageFactory();
  void setDetailPageFactory(DetailPageFactory factory) { detailFactory_ = std::move(factory); }

  // Pushes "MediaDetailPage" for the row on the navigator of `from` (else of the host) and
  // completes when that page is closed; then emits `detailClosed` while the host lives.
  // Without a factory or a navigator it completes at once.
  QCoro::Task<void> openDetail(Json row, QWidget* from = nullptr);
  // Opens a version for `asking` and hands it to the play operation without waiting for it.
  // A failure to open shows "Could not open this version. Check its source or choose another."
  // on `asking` while it is still shown; it completes once handed over, refused or failed.
  QCoro::Task<void> playResource(QWidget* asking, MediaVersion version);
  // The version's status line: place, then " · Watched n min" or " · Finished".
  QString resourceLabel(const MediaVersion& version) const;

  // True while a version is being opened.
  bool opening() const { return opening_; }

 Q_SIGNALS:
  void detailClosed();
  void openingChanged(bool opening);

 private:
  void setOpening(bool opening);

  QPointer<QWidget> host_;
  Options options_;
  DetailPageFactory detailFactory_;
  bool opening_ = false;
};

}  // namespace cdl
