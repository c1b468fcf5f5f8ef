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

// A folder opened at a link-free absolute path in one call that refuses every link on the way
// (Linux). Not open when that cannot be told so (a link, a missing or unreadable folder, another
// system, an old kernel): the caller then looks the slower way, which names the failure.
class OpenFolder {
 public:
  explicit OpenFolder(const QString& linkFreePath);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // listChildren of this folder (`folder` its path, for errors).
  void list(const QString& folder, const std::function<void(const Child&)>& each, bool sizes);
  // The type of a path relative to the folder, without following its last link. Missing for a
  // missing path; another failure throws (`folder` names it).
  Type typeAt(const QString& folder, const QString& relative) const;

 private:
  int fd_ = -1;
};

}  // namespace fs
}  // namespace cdl::sources
