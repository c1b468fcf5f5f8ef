#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "core/capabilities/contract_types.h"

namespace cdl::sources {

// The rules every writable source shares: destination names, target folders, numbered names,
// temporary-name tokens and the guard around an upload's bytes.

inline constexpr int kMaxWriteCandidates = 99;

// invalidInput "Invalid destination filename." unless 1..180 UTF-16 units, no path, wildcard or
// control characters, no leading "." and no surrounding white space.
void validateWriteName(const QString& name);
// The absolute target folder below `base`; "Cinderlux/Downloads" when none is given.
QString writeFolder(const QString& base, const std::optional<QString>& folder);
// n = 1: the name; n >= 2: " (n)" before the extension (movie (2).mkv, README (2), .env (2)).
QString numberedWriteName(const QString& name, int n);
// 24 lower-case hexadecimal digits from a secure random source.
QString writeToken(int digits = 24);
// "/" + name under the root, else folder + "/" + name.
QString joinRemotePath(const QString& folder, const QString& name);

// Passes `stream` through while checking the cancellation and the announced length: more bytes
// fail with lengthMismatch "File is larger than expected." (that chunk is not passed on), fewer
// with lengthMismatch "File transfer was incomplete." at the end.
std::shared_ptr<SourceByteStream> checkedWriteStream(std::shared_ptr<SourceByteStream> stream, qint64 length,
                                                     std::shared_ptr<SourceWriteCancellation> cancellation);

// The bytes of a local file from its start, read off the calling thread in chunks.
std::shared_ptr<SourceByteStream> localFileStream(const QString& path);

}  // namespace cdl::sources
