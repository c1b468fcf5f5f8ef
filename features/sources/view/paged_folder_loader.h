#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "l10n/file_source_texts.h"

class QWidget;

namespace cdl {

class SourceManager;

// One folder of a connection, listed 100 entries a page: the listing behind the file browser
// and the scan scope page. A failed page leaves its message in error(): the source's own when it
// has one, else the fallback text in the language of the page that owns the loader.
class PagedFolderLoader : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPageSize = 100;
  // Which entries of a page are kept; none keeps them all.
  using Keep = std::function<bool(const SourceEntry&)>;

  PagedFolderLoader(SourceManager* sources, QString sourceId, FileSourceText fallbackError,
                    Keep keep, QWidget* page);

  const QList<SourceEntry>& entries() const { return entries_; }
  std::optional<qint64> nextOffset() const { return nextOffset_; }
  const std::optional<QString>& error() const { return error_; }
  bool loading() const { return loading_; }

  // Lists folder (none: the connection's root) from its start, or (more) appends its next
  // page. Starting from the start drops the entries shown before at once. Completes false when
  // the loader went away meanwhile.
  QCoro::Task<bool> load(std::optional<ResourceRef> folder, bool more = false);

 private:
  QPointer<SourceManager> sources_;
  QString sourceId_;
  FileSourceText fallbackError_;
  QWidget* page_;
  Keep keep_;
  QList<SourceEntry> entries_;
  std::optional<qint64> nextOffset_;
  std::optional<QString> error_;
  bool loading_ = false;
};

}  // namespace cdl
