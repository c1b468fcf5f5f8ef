#pragma once

#include <QString>

namespace cdl::sources {

// Local item ids are absolute paths in the operating system's own grammar. The rules that compare
// them with the authorised root are written once here for both grammars, so the Windows form can be
// tested on any machine.
enum class PathGrammar { Windows, Posix };

constexpr PathGrammar nativePathGrammar() {
#ifdef _WIN32
  return PathGrammar::Windows;
#else
  return PathGrammar::Posix;
#endif
}

QChar pathSeparator(PathGrammar grammar);

// True when path is root itself or lies below it: path starts with root followed by the separator
// (root alone when it already ends in one, as a drive root does). Compared case-sensitively.
bool isInsideRoot(const QString& root, const QString& path,
                  PathGrammar grammar = nativePathGrammar());

// The "/"-separated path of an inside path relative to root ("" for root itself): root and one
// separator are cut (none when root ends in one) and Windows separators become "/".
// The caller has checked isInsideRoot.
QString relativeToRoot(const QString& root, const QString& path,
                       PathGrammar grammar = nativePathGrammar());

// The last non-empty segment ("" when there is none). Windows paths split at "\" and "/".
QString lastPathSegment(const QString& path, PathGrammar grammar = nativePathGrammar());

// parent + separator + name, without doubling a separator that parent already ends in.
QString joinPath(const QString& parent, const QString& name,
                 PathGrammar grammar = nativePathGrammar());

}  // namespace cdl::sources
