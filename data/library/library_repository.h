#pragma once

#include <QSet>
#include <QStringList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "data/library/library_database.h"
#include "data/library/source_visibility.h"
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
  // The query thread's repository answers with the list its request carried.
  void setEnabledFileSources(std::optional<QStringList> ids) { enabledFileSources_ = std::move(ids); }

  // Whether a source instance is visible to the current account as the followed source manager
  // sees it; all are until one is followed.
  void setAccountVisibility(std::function<bool(const QString&)> check) { visible_ = std::move(check); }
  bool sourceVisible(const QString& instanceId) const { return !visible_ || visible_(instanceId); }

  // The account whose data the device shows: the data owner of the configuration database.
  QString activeAccount();
  // The shared-source rule of the data owner, built anew on every call.
  VisibilityPredicate sourceVisibility();
  // The enabled file sources whose connection counts for the current account, in stored order.
  QStringList enabledFileSourceIds();
  // Whether a source connection counts for the current account: the followed manager shows it,
  // it belongs to the data owner and, when bound to a remote account, to the signed-in space.
  bool connectionVisibleToAccount(const QString& instanceId);

  // The common table expressions "enabled_sources(id)" and "excluded_resources(id)" (plus the
  // helper "visibility_args") for queries to place after their "WITH ". Its one parameter,
  // `argument`, must be the statement's first.
  struct VisibilityCte {
    QString sql;
    QString argument;
  };
  VisibilityCte enabledSourcesCte();
  static QString enabledSourcesCteText();

  // Moves the media up the metadata queue, later calls ranking higher; the number of queue rows
  // changed.
  int prioritizeMetadata(const QStringList& mediaIds);

  void setQueryClient(std::unique_ptr<LibraryQueryClient> client) { queries_ = std::move(client); }
  LibraryQueryClient* queryClient() const { return queries_.get(); }
  void closeQueries();

  // A new library identifier (media, resources, file sources, scan batches).
  static QString newBatchId();

  // Closes the query thread, releases the writer reference, closes both connections.
  void close();
  bool isClosed() const { return closed_; }

 private:
  sql::Database library_;
  sql::Database configuration_;
  std::function<void()> changeCallback_;
  std::function<QSet<QString>()> hiddenMedia_;
  std::optional<QStringList> enabledFileSources_;
  std::unique_ptr<LibraryQueryClient> queries_;
  std::shared_ptr<LibraryWriteWorker> executor_;
  std::function<bool(const QString&)> visible_;
  bool closed_ = false;
};

}  // namespace cdl
