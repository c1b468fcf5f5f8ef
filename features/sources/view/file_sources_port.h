#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/sources/source_manager.h"
#include "data/library/library_file_sources.h"
#include "data/sources/config/source_config.h"

namespace cdl {

class LibraryScanner;

// What the sources page uses of the file-source controller and its rows, so that the page is
// built without them: the file-source screens register a factory (from app/) and the page asks
// it for one port per page. Without a factory the page shows no file sources, as without a
// library.
class FileSourcesPort : public QObject {
  Q_OBJECT
 public:
  // The failure the page shows in its strip.
  enum class Failure { scan, bind };

  ~FileSourcesPort() override = default;

  virtual bool scanning() const = 0;
  virtual std::optional<Failure> failure() const = 0;
  // Scans the file sources one after another; returns at once.
  virtual void scan(QStringList ids) = 0;
  // Opens the scope picker for the connection, asks for a name and adds the file source.
  virtual void addFileSource(QWidget* context, const QString& connectionId) = 0;
  // The row of one file source; config is none for an orphan.
  virtual QWidget* row(const FileSource& source, const std::optional<SourceConfig>& config,
                       std::function<void(SourceSelection)> onPlay) = 0;
  // Marks the port disposed: no more notifications.
  virtual void dispose() = 0;

 Q_SIGNALS:
  // scanning, failure or a scan's progress changed.
  void changed();
};

namespace FileSourcesPorts {
using Factory = std::function<std::unique_ptr<FileSourcesPort>(LibraryScanner& library,
                                                               SourceManager& sources)>;
void setFactory(Factory factory);
// A port from the registered factory, or null without one.
std::unique_ptr<FileSourcesPort> make(LibraryScanner& library, SourceManager& sources);
}  // namespace FileSourcesPorts

}  // namespace cdl
