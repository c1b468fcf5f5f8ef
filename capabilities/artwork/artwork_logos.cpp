/*
 * Chooses a logo whose border is not mostly opaque. orderedLogos ranks the candidates, resolveLogo
 * walks a list in order and waits for each verdict, and cachedLogo gives an answer at once when
 * the needed verdicts and file are already there. hasOpaqueEdges answers from the verdict table or
 * joins the one running check for a key; checkEdges loads the file, judges it on the pool and
 * stores the verdict. Failures are not stored, so a later request checks again.
 */
#include "capabilities/artwork/artwork_service.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <algorithm>

#include "capabilities/artwork/artwork_service_parts.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/util/logging.h"

// Logos: the candidates' order for a language and the check of their edges, whose verdicts the
// whole process shares.
namespace cdl {

namespace {

// "pt-BR" gives "pt" and "EN_us" gives "en"; text without a separator is lowercased whole, and
// empty text stays empty.
QString logoLanguageCode(const QString& language) {
  // Asked for every identified item: a scan for the separator, no pattern to compile.
  const auto separator = std::find_if(language.cbegin(), language.cend(),
                                      [](QChar c) { return c == u'-' || c == u'_'; });
  return language.left(separator - language.cbegin()).toLower();
}

// Verdicts on logo edges, shared by every service of the process. Main thread only.
QHash<QString, bool>& opaqueVerdicts() {
  static QHash<QString, bool> verdicts;
  return verdicts;
}

// Checks under way by cache key. An entry lasts until checkEdges removes it, and those who ask
// meanwhile wait on the same future.
QHash<QString, QFuture<bool>>& opaquePending() {
  static QHash<QString, QFuture<bool>> pending;
  return pending;
}

// True when more than 60 percent of the border pixels have an alpha of at least 250. Runs on a
// pool thread and throws when the file cannot be opened or decoded.
bool artworkEdgesOpaque(const QString& file) {
  QFile input(file);
  if (!input.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("Could not read the image file: " + input.errorString().toStdString());
  }
  // peek leaves the position at the start, so the reader below still sees the whole file.
  const QByteArray head = input.peek(3);
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 255 &&
      static_cast<unsigned char>(head[1]) == 216) {
    return true;  // JPEG has no alpha
  }
  QImageReader reader(&input);
  QImage image = reader.read();
  if (image.isNull())
    throw artworkError(ErrorCode::invalidArtwork, ArtworkText::UnsupportedContent);
  const int width = image.width();
  const int height = image.height();
  // With a single row or column the opposite edges coincide and the count below would not hold.
  if (width < 2 || height < 2) return false;
  // This format stores alpha as the fourth byte of each pixel on every platform, which is what
  // alphaAt indexes.
  image = image.convertToFormat(QImage::Format_RGBA8888);
  qint64 opaque = 0;
  const auto alphaAt = [&](int x, int y) { return image.constScanLine(y)[x * 4 + 3]; };
  for (int x = 0; x < width; ++x) {
    opaque += alphaAt(x, 0) >= 250;
    opaque += alphaAt(x, height - 1) >= 250;
  }
  // The corners were counted with the rows, so the columns leave out the first and last row. A 4 x
  // 3 image has 8 + 2 = 10 border pixels, as the formula below gives; 6 opaque ones are exactly
  // 0.6 and not enough, 7 are.
  for (int y = 1; y < height - 1; ++y) {
    opaque += alphaAt(0, y) >= 250;
    opaque += alphaAt(width - 1, y) >= 250;
  }
  const qint64 edge = 2 * static_cast<qint64>(width) + 2 * (static_cast<qint64>(height) - 2);
  return static_cast<double>(opaque) / static_cast<double>(edge) > 0.6;
}

}  // namespace

// For "de-AT" the order is "de" and "de-DE", then logos without a language, then "en"; "fr" is
// dropped, and so is "en-US", because the English fallback needs the exact code. For English
// itself, "en-US" counts as its own language. Candidates keep their given order within a group.
QList<ArtworkDescriptor> ArtworkService::orderedLogos(const QList<ArtworkDescriptor>& candidates,
                                                      const QString& language) {
  const QString code = logoLanguageCode(language);
  QList<ArtworkDescriptor> own, none, english;
  for (const ArtworkDescriptor& candidate : candidates) {
    if (candidate.type != QLatin1String("logo")) continue;
    if (!candidate.language) {
      none.append(candidate);
    } else if (!code.isEmpty() && logoLanguageCode(*candidate.language) == code) {
      own.append(candidate);
    } else if (code != QLatin1String("en") && *candidate.language == QLatin1String("en")) {
      english.append(candidate);
    }
  }
  return own + none + english;
}

QCoro::Task<bool> ArtworkService::hasOpaqueEdges(ArtworkDescriptor descriptor) {
  const QString key = cacheKey(descriptor);
  // A known verdict answers without loading anything, even if the image has since left the cache.
  if (auto known = opaqueVerdicts().find(key); known != opaqueVerdicts().end()) {
    const bool verdict = known.value();
    co_return verdict;
  }
  if (!opaquePending().contains(key)) {
    auto verdict = std::make_shared<QPromise<bool>>();
    verdict->start();
    // Entered before checkEdges starts, so that a request made while it runs finds the entry.
    opaquePending().insert(key, verdict->future());
    detach(checkEdges(descriptor, key, verdict), QStringLiteral("logo edge check"));
  }
  QFuture<bool> pending = opaquePending().value(key);
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<bool> waiting = awaitFuture(pending);
  auto awaited = co_await std::move(waiting);
  co_return awaited;
}

// After its waits this uses only locals and the process-wide tables, so a verdict still reaches
// its waiters if the service is gone.
QCoro::Task<void> ArtworkService::checkEdges(ArtworkDescriptor descriptor, QString key,
                                             std::shared_ptr<QPromise<bool>> verdict) {
  const QString checkedKey = key;
  auto promise = verdict;
  std::exception_ptr failure;
  bool opaque = false;
  QCoro::Task<QString> loading = load(descriptor);
  QString file;
  try {
    file = co_await std::move(loading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    auto judge = [file] { return artworkEdgesOpaque(file); };
    QCoro::Task<bool> judging = runOnPool(std::move(judge));
    try {
      opaque = co_await std::move(judging);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The tables are updated before the promise finishes: code resumed by it finds the verdict or,
  // after a failure, is free to start a new check.
  opaquePending().remove(checkedKey);
  if (failure) {
    promise->setException(failure);
  } else {
    opaqueVerdicts().insert(checkedKey, opaque);
    promise->addResult(opaque);
  }
  promise->finish();
}

QCoro::Task<std::optional<ArtworkDescriptor>> ArtworkService::resolveLogo(
    QList<ArtworkDescriptor> candidates) {
  QPointer<ArtworkService> self(this);
  const QList<ArtworkDescriptor> ordered = candidates;
  for (const ArtworkDescriptor& candidate : ordered) {
    QCoro::Task<bool> checking = hasOpaqueEdges(candidate);
    bool opaque = true;
    bool failed = false;
    try {
      opaque = co_await std::move(checking);
    } catch (const std::exception&) {
      failed = true;
      CDL_DEBUG("artwork") << "Logo" << candidate.id << "not checked:" << currentExceptionText();
    }
    if (failed) {
      // A failed check only skips its candidate, but once the service is gone or disposed the walk
      // ends.
      if (!self || disposed_) co_return std::nullopt;
      continue;
    }
    if (!opaque) {
      std::optional<ArtworkDescriptor> found = candidate;
      co_return found;
    }
    if (!self) co_return std::nullopt;
  }
  co_return std::nullopt;
}

// nullopt means that no answer is possible yet; an empty CachedLogo means that every candidate is
// known to be opaque, or that there are none. An unknown verdict ends the search even when a later
// candidate would fit, because the earlier one may still win.
std::optional<CachedLogo> ArtworkService::cachedLogo(
    const QList<ArtworkDescriptor>& candidates) const {
  for (const ArtworkDescriptor& candidate : candidates) {
    const auto known = opaqueVerdicts().find(cacheKey(candidate));
    if (known == opaqueVerdicts().end()) return std::nullopt;
    if (known.value()) continue;
    std::optional<QString> file = cachedFile(candidate);
    // The right logo is known but its file is not there, which must not be reported as having no
    // logo.
    if (!file) return std::nullopt;
    return CachedLogo{file, candidate};
  }
  return CachedLogo{};
}

}  // namespace cdl
