#include "features/library/opener/media_opener.h"

#include <QWidget>

#include "capabilities/playback/playback_launcher.h"
#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "l10n/media_opener_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_toast.h"

namespace cdl {

namespace {

QCoro::Task<void> openerPlaysNothing() { co_return; }

MediaOpener::DetailPageFactory& openerDefaultFactory() {
  static MediaOpener::DetailPageFactory factory;
  return factory;
}

}  // namespace

MediaOpener::MediaOpener(QWidget* host, Options options)
    : QObject(host), host_(host), options_(std::move(options)) {}

MediaOpener::~MediaOpener() = default;

void MediaOpener::setDefaultDetailPageFactory(DetailPageFactory factory) {
  openerDefaultFactory() = std::move(factory);
}

const MediaOpener::DetailPageFactory& MediaOpener::defaultDetailPageFactory() {
  return openerDefaultFactory();
}

void MediaOpener::setOpening(bool opening) {
  if (opening_ == opening) return;
  opening_ = opening;
  Q_EMIT openingChanged(opening_);
}

QCoro::Task<void> MediaOpener::openDetail(Json row, QWidget* from) {
  QPointer<MediaOpener> self(this);
  AppNavigator* navigator = AppNavigator::of(from ? from : host_.data());
  // The default is read now: the detail page may register it after this opener was made.
  const DetailPageFactory factory = detailFactory_ ? detailFactory_ : openerDefaultFactory();
  if (!navigator || !factory) co_return;
  MediaDetailRequest request;
  request.library = options_.library;
  request.sources = options_.sources;
  request.artwork = options_.artwork;
  request.row = std::move(row);
  request.play = [self](QWidget* asking, MediaVersion version) -> QCoro::Task<void> {
    // A plain function of its arguments: the coroutine owns copies, not captures.
    return self ? self->playResource(asking, std::move(version)) : openerPlaysNothing();
  };
  request.versionLabel = [self](const MediaVersion& version) {
    return self ? self->resourceLabel(version) : QString();
  };
  QPointer<QWidget> page = factory(std::move(request));
  if (!page) co_return;
  navigator->push(page, kDetailRoute);
  // The page is deleted once popped (or with its navigator).
  // Resumed from the event loop once the page is gone, not from inside its destructor.
  QCoro::Task<bool> closing = waitForSignal(page.data(), &QObject::destroyed);
  co_await std::move(closing);
  if (!self || !self->host_) co_return;
  Q_EMIT self->detailClosed();
}

QCoro::Task<void> MediaOpener::playResource(QWidget* asking, MediaVersion version) {
  if (opening_ || !options_.sources) co_return;
  QPointer<MediaOpener> self(this);
  QPointer<QWidget> askingView(asking);
  QPointer<QWidget> host = host_;
  setOpening(true);
  // Wanted while the host and the view that asked are both alive.
  auto stillWanted = [host, askingView] { return bool(host) && bool(askingView); };
  std::optional<SourceSelection> selection;
  bool failed = false;
  {
    PlaybackLauncher launcher(*options_.sources);
    QCoro::Task<std::optional<SourceSelection>> opening =
        launcher.select(version.ref, version.name, stillWanted);
    // g++ 12: see docs/ARCHITECTURE.md
    try {
      selection = co_await std::move(opening);
    } catch (const std::exception&) {
      failed = true;
      CDL_WARN("library") << "Opening version" << version.id << "failed:" << currentExceptionText();
    }
  }
  if (failed) {
    if (askingView) {
      showAppToast(askingView, mediaOpenerText(askingView, MediaOpenerText::OpenFailed),
                   FeedbackKind::Error);
    }
  } else if (selection && !(host && askingView)) {
    // The asking view closed while the stream opened: give the stream back, play nothing.
    std::shared_ptr<PlayableStream> stream = selection->stream;
    if (stream) {
      QCoro::Task<void> releasing = stream->release();
      try {
        co_await std::move(releasing);
      } catch (const std::exception&) {
        CDL_WARN("library") << "Releasing an unwanted stream failed:" << currentExceptionText();
      }
    }
  } else if (selection && self && self->options_.play) {
    // The shell owns the stream from here and reports its own failures.
    detach(self->options_.play(std::move(*selection)), QStringLiteral("Playing a version"));
  } else if (selection && selection->stream) {
    std::shared_ptr<PlayableStream> stream = selection->stream;
    detach(stream->release(), QStringLiteral("Releasing a stream nobody plays"));
  }
  if (self) self->setOpening(false);
}

QString MediaOpener::resourceLabel(const MediaVersion& version) const {
  const QWidget* context = host_.data();
  QString place;
  if (version.ref.instance == kLocalMediaInstance) {
    place = mediaOpenerText(context, MediaOpenerText::LocalFile);
  } else {
    std::optional<SourceConfig> config;
    if (options_.sources) {
      for (const SourceConfig& candidate : options_.sources->configs()) {
        if (candidate.id == version.ref.instance && candidate.enabled) {
          config = candidate;
          break;
        }
      }
    }
    if (!config) {
      place = mediaOpenerText(context, MediaOpenerText::ConfigureSource);
    } else {
      const bool missing = options_.library && options_.library->observedMissing(version.id);
      place = config->displayName() + QStringLiteral(" · ") +
              mediaOpenerText(context, missing ? MediaOpenerText::NotFoundInScan
                                               : MediaOpenerText::CheckedOnPlayback);
    }
  }
  std::optional<WatchProgress> progress;
  if (options_.library) progress = options_.library->progressOf(version.id);
  if (!progress) return place;
  if (progress->completed) return place + mediaOpenerText(context, MediaOpenerText::Finished);
  // To the nearest minute, and never "0 min" for what was watched at all.
  const qint64 ms = progress->position.count();
  if (ms <= 0) return place;
  const qint64 minutes = std::max<qint64>(1, (ms + 30000) / 60000);
  return place + mediaOpenerText(context, MediaOpenerText::WatchedPrefix) +
         QString::number(minutes) +
         mediaOpenerText(context, MediaOpenerText::WatchedSuffix);
}

}  // namespace cdl
