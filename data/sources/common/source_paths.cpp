/*
 * Compares, cuts and joins paths as plain text for either grammar, without touching the disk.
 * isInsideRoot has to accept a path before relativeToRoot cuts it, because the cut does not look
 * at the prefix again.
 */
#include "data/sources/common/source_paths.h"

namespace cdl::sources {

QChar pathSeparator(PathGrammar grammar) {
  return grammar == PathGrammar::Windows ? QLatin1Char('\\') : QLatin1Char('/');
}

bool isInsideRoot(const QString& root, const QString& path, PathGrammar grammar) {
  // With an empty root the Posix prefix would be "/" and admit every absolute path.
  if (root.isEmpty()) return false;
  if (path == root) return true;
  const QChar sep = pathSeparator(grammar);
  // The closing separator keeps "/mnt/mediax" out of "/mnt/media".
  const QString prefix = root.endsWith(sep) ? root : root + sep;
  return path.startsWith(prefix);
}

QString relativeToRoot(const QString& root, const QString& path, PathGrammar grammar) {
  if (path == root) return {};
  const QChar sep = pathSeparator(grammar);
  // "D:\" cuts 3 characters, "C:\Videos" cuts 9 + 1.
  const qsizetype cut = root.endsWith(sep) ? root.size() : root.size() + 1;
  QString relative = path.mid(cut);
  if (grammar == PathGrammar::Windows) relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return relative;
}

QString lastPathSegment(const QString& path, PathGrammar grammar) {
  qsizetype end = path.size();
  auto isSep = [grammar](QChar c) {
    return c == QLatin1Char('/') || (grammar == PathGrammar::Windows && c == QLatin1Char('\\'));
  };
  while (end > 0 && isSep(path[end - 1])) --end;
  // For "C:\Videos\Film\" end drops from 15 to 14 and start stops at 10, leaving "Film".
  qsizetype start = end;
  while (start > 0 && !isSep(path[start - 1])) --start;
  return path.mid(start, end - start);
}

QString joinPath(const QString& parent, const QString& name, PathGrammar grammar) {
  const QChar sep = pathSeparator(grammar);
  return parent.endsWith(sep) ? parent + name : parent + sep + name;
}

}  // namespace cdl::sources
