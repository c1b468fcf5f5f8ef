#pragma once

#include <QSet>
#include <QStringList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "data/library/library_database.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

class LibraryWriteWorker;

// The read-only query thread of a repository, as the repository sees it: something it closes.
class LibraryQueryClient {
 public:
  virtual ~LibraryQueryClient() = default;
  virtual void close() = 0;
};

// The SQL repository of the library over one thread's connections. Owns both connections.
class LibraryRepository {
 public:
  LibraryRepository(sql::Database library, sql::Database configuration,
                    std::function<void()> changeCallback);
  // The query thread's read-only repository: no change callback.
  static std::unique_ptr<LibraryRepository> reader(sql::Database library,
                                                   sql::Database configuration);
  ~LibraryRepository();

  sql::Database& library() { return library_; }
  sql::Database& configuration() { return configuration_; }

  template <typename F>
  auto transaction(F&& fn) -> decltype(fn()) {
    return LibraryDatabase::transaction(library_, std::forward<F>(fn));
  }

  int64_t dataVersion();
  QString databasePath();
  static QString fileOf(sql::Database& db);
  bool backgroundQueries();

  std::shared_ptr<LibraryWriteWorker> executor() const { return executor_; }
  void setExecutor(std::shared_ptr<LibraryWriteWorker> executor) { executor_ = std::move(executor); }

  void setHiddenMediaSource(std::function<QSet<QString>()> source) { hiddenMedia_ = std::move(source); }
  QSet<QString> hiddenMedia() const { return hiddenMedia_ ? hiddenMedia_() : QSet<QString>(); }
  void setEnabledFileSources(std::optional<QSet<QString>> ids) { enabledFileSources_ = std::move(ids); }
  const std::optional<QSet<QString>>& enabledFileSources() const { return enabledFileSources_; }

  // Whether a source instance is visible to the current account; all are until a source
  // manager is followed.
  void setAccountVisibility(std::function<bool(const QString&)> check) { visible_ = std::move(check); }
  bool sourceVisible(const QString& instanceId) const { return !visible_ || visible_(instanceId); }

  // Moves the media up the metadata queue, later calls ranking higher; the number of queue rows
  // changed.
  int prioritizeMetadata(const QStringList& mediaIds);

  void setQueryClient(std::unique_ptr<LibraryQueryClient> client) { queries_ = std::move(client); }
  LibraryQueryClient* queryClient() const { return queries_.get(); }
  void closeQueries();

  // Closes the query thread, releases the writer reference, closes both connections.
  void close();
  bool isClosed() const { return closed_; }

 private:
  sql::Database library_;
  sql::Database configuration_;
  std::function<void()> changeCallback_;
  std::function<QSet<QString>()> hiddenMedia_;
  std::optional<QSet<QString>> enabledFileSources_;
  std::unique_ptr<LibraryQueryClient> queries_;
  std::shared_ptr<LibraryWriteWorker> executor_;
  std::function<bool(const QString&)> visible_;
  bool closed_ = false;
};

}  // namespace cdl
