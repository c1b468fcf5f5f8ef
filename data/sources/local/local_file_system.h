#pragma once

#include <QString>
#include <functional>
#include <stdexcept>

namespace cdl::sources {

// A file-system call failed for a reason the sources do not translate (unreadable folder, name too
// long, ...). The source manager maps it like any other error.
class FileSystemError : public std::runtime_error {
 public:
  FileSystemError(const QString& operation, const QString& path, int error);
  int error() const { return error_; }

 private:
  int error_;
};

// The few file-system calls the local source makes, each stating whether links are followed.
namespace fs {

enum class Type { Missing, File, Directory, Link, Other };

Type typeOf(const QString& path, bool followLinks);
// Link-free absolute form; Missing paths give an empty string, other failures throw.
QString resolve(const QString& path);

struct Child {
  QString name;
  Type type = Type::Other;  // without following links
  qint64 size = 0;          // regular files; -1 when not asked for and readdir told the type
};
// The direct children of a folder, without following links and without "." and "..". Names that
// cannot be told back to the file system unchanged (bytes that are not text in the file-name
// encoding) are left out with a diagnostic: an id made from them would name another file.
// Without `sizes`, a file whose type readdir gives is not stat'ed: its size is -1.
void listChildren(const QString& folder, const std::function<void(const Child&)>& each,
                  bool sizes = true);

}  // namespace fs
}  // namespace cdl::sources
