#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "data/metadata/tmdb/tmdb_config.h"
#include "data/sources/config/system_source_secure_store.h"

namespace cdl {

class LibraryService;

// How the application reaches TMDB: through the platform's relay ("Cloud") or directly with the
// user's read access token ("Local import"). Every change stores a new "tmdbRevision", so
// identification runs again with the new mode or token. The token lives in the secure store
// only; the entry form never loads it back, it only learns whether one is stored.
class TmdbSettingsSection : public QWidget {
  Q_OBJECT
 public:
  explicit TmdbSettingsSection(LibraryService* library,
                               SystemSourceSecureStore secure = SystemSourceSecureStore::instance(),
                               QWidget* parent = nullptr);

  // The configuration in effect: the stored mode with the token known to the section.
  TmdbConfig config() const;
  bool cloudTab() const { return cloudTab_; }
  // Absent until the first load finished.
  std::optional<bool> hasToken() const { return hasToken_; }
  bool busy() const { return busy_; }
  bool failed() const { return failed_; }

 signals:
  // After every rebuild (tests wait on it).
  void rebuilt();

 private:
  enum class Change { enableMode, saveToken, forget };

  QCoro::Task<void> load();
  QCoro::Task<void> configure();
  QCoro::Task<void> run(Change change, QString token);
  QCoro::Task<void> apply(Change change, QString token);
  QString mode() const;
  void rebuild();
  QWidget* build();
  void chooseTab(bool cloud);

  LibraryService* library_;
  SystemSourceSecureStore secure_;
  QString token_;
  bool cloudTab_ = true;
  bool tabChosen_ = false;
  std::optional<bool> hasToken_;
  bool busy_ = false;
  bool failed_ = false;
  bool rebuildPending_ = false;
  QWidget* content_ = nullptr;
};

}  // namespace cdl
