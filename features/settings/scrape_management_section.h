#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

class ArtworkService;
class LibraryService;
class SourceManager;

// How much scraped metadata the library holds, the image cache limit, and clearing all scraped
// metadata at once. Refreshes 2 s after the last of a burst of library changes, never while it
// clears. Owns an artwork service of its own over the library's locked artwork, so trimming the
// cache keeps locked images.
class ScrapeManagementSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRefreshDelayMs = 2000;

  // cacheParent: where the artwork cache lives; null: the application cache directory.
  ScrapeManagementSection(LibraryService* library, SourceManager* sources,
                          std::function<QCoro::Task<QString>()> cacheParent = {},
                          QWidget* parent = nullptr);
  ~ScrapeManagementSection() override;

  std::optional<qint64> scrapedItems() const { return scrapedItems_; }
  std::optional<qint64> databaseBytes() const { return databaseBytes_; }
  std::optional<qint64> imageCacheBytes() const { return imageCacheBytes_; }
  bool busy() const { return busy_; }
  QString message() const { return message_; }
  bool messageIsError() const { return messageIsError_; }
  int quotaMb();
  // The section's artwork service, made on first use.
  ArtworkService* artwork();
  // Refreshes that read the statistics (tests count them).
  int refreshCount() const { return refreshes_; }

 signals:
  void refreshed();
  void rebuilt();

 private:
  QCoro::Task<void> refresh();
  QCoro::Task<void> clear();
  QCoro::Task<void> setQuota(int megabytes);
  void rebuild();
  QWidget* build();

  QPointer<LibraryService> library_;
  QPointer<SourceManager> sources_;
  std::function<QCoro::Task<QString>()> cacheParent_;
  std::unique_ptr<ArtworkService> artwork_;
  std::optional<int> quotaMb_;
  std::optional<qint64> scrapedItems_, databaseBytes_, imageCacheBytes_;
  bool busy_ = false;
  QString message_;
  bool messageIsError_ = false;
  QTimer refreshTimer_;
  int refreshes_ = 0;
  QWidget* content_ = nullptr;
};

}  // namespace cdl
