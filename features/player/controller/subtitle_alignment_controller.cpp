/*
 * Turns a selected subtitle file and a reference into a re-timed copy, and lets the caller try,
 * keep or undo that copy. start() reads both files and runs the matcher on pool threads,
 * useCandidate() writes and selects the copy, and restore() goes back to the source and its delay.
 * Pool work reports through shared job records, so it can outlive the controller. The coroutines
 * remember generation_ and leave the state alone once cancel(), reset() or dispose() has raised
 * it. While busy_ is set, selection changes are ignored, since the controller causes them itself.
 */
#include "features/player/controller/subtitle_alignment_controller.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <memory>

#include "core/async/await_future.h"
#include "core/async/pool_call.h"
#include "core/async/timeout_error.h"
#include "core/util/format_error.h"
#include "data/storage/app_directories.h"
#include "features/player/controller/subtitle_controller.h"

namespace cdl::player {

namespace {

// The outcome of one pool job, and when it ended relative to its siblings.
template <typename R>
struct AlignmentJob {
  // Once the job has ended, either value or error is set. The pool thread writes them without a
  // lock, so read them only after the job's future has finished.
  std::optional<R> value;
  std::exception_ptr error;
  int finished = 0;
};

// Runs fn on the thread pool and stores what it returns or throws in job, so the future itself
// carries no exception. The lambda holds its own shared pointers, which keeps job and order alive
// when the caller stops waiting.
template <typename R, typename F>
QFuture<void> alignmentRun(std::shared_ptr<AlignmentJob<R>> job,
                           std::shared_ptr<std::atomic<int>> order, F fn) {
  return QtConcurrent::run([job, order, work = std::move(fn)]() mutable {
    try {
      job->value.emplace(work());
    } catch (...) {
      job->error = std::current_exception();
    }
    // Drawn from a counter shared by sibling jobs: if the reference read ends first it gets 1 and
    // the source read 2.
    job->finished = ++*order;
  });
}

// What the user can fix is a FormatError with a code; a failing file system is anything else.
QString alignmentReadFile(const QUrl& file) {
  if (file.scheme() != QLatin1String("file") ||
      !file.path().endsWith(QLatin1String(".srt"), Qt::CaseInsensitive))
    throw FormatError(QStringLiteral("unsupported"));
  QFile input(file.toLocalFile());
  if (!input.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot open " + input.fileName().toStdString());
  // At most one byte past the limit is ever read, whatever the file is.
  constexpr qint64 limit = SubtitleAlignmentController::kMaxFileBytes + 1;
  QByteArray bytes;
  // A read may return less than was asked for, so it repeats until the limit or an empty chunk. A
  // file of 4,194,304 bytes is accepted; byte 4,194,305 is enough to know that a file is too
  // large.
  while (bytes.size() < limit) {
    const QByteArray chunk = input.read(limit - bytes.size());
    if (chunk.isEmpty()) break;
    bytes += chunk;
  }
  // An empty chunk can mean the end of the file or a failed read, and only the error state tells
  // them apart. Without this check a partly read file would pass as a shorter one.
  if (input.error() != QFileDevice::NoError)
    throw std::runtime_error("cannot read " + input.fileName().toStdString());
  if (bytes.size() > SubtitleAlignmentController::kMaxFileBytes)
    throw FormatError(QStringLiteral("too_large"));
  QStringDecoder decoder(QStringConverter::Utf8);
  // decode() returns a lazy object; the conversion to QString does the work, so hasError() tells
  // something only after this line.
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) throw FormatError(QStringLiteral("invalid_utf8"));
  return text;
}

// Fingerprint of the decoded text. start() keeps it and applySteps() compares it with a fresh
// read, so an edit between the two is noticed.
QString alignmentDigest(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The message of a FormatError, such as "too_large", passes through as the code; other standard
// exceptions become "read_failed".
QString alignmentFailureCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FormatError& e) {
    return e.message();
  } catch (const std::exception&) {
  }
  return QStringLiteral("read_failed");
}

// Writes the re-timed copy into a new "alignment-" folder of "subtitle-alignments".
QUrl alignmentWriteCopy(const QString& supportDirectory, const SrtDocument& document,
                        const AlignmentMapping& mapping) {
  const QString base = QDir(supportDirectory).filePath(QStringLiteral("subtitle-alignments"));
  if (!QDir().mkpath(base)) throw std::runtime_error("cannot create " + base.toStdString());
  QTemporaryDir folder(base + QStringLiteral("/alignment-XXXXXX"));
  if (!folder.isValid()) throw std::runtime_error("cannot create an alignment folder");
  // Without this the folder and the copy in it would be deleted when the function returns.
  folder.setAutoRemove(false);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  QFile output(folder.filePath(QStringLiteral("aligned-%1.srt").arg(micros)));
  if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly))
    throw std::runtime_error("cannot create " + output.fileName().toStdString());
  const QByteArray bytes = document.exportSrt(mapping).toUtf8();
  // write() may only fill Qt's buffer; flush() hands it to the system, so an error such as a full
  // disk is reported here.
  if (output.write(bytes) != bytes.size() || !output.flush())
    throw std::runtime_error("cannot write " + output.fileName().toStdString());
  output.close();
  return QUrl::fromLocalFile(output.fileName());
}

// Compares the URLs after resolving "." and ".." segments, without touching the disk:
// /subs/./a.srt and /subs/a.srt count as one file.
bool alignmentSameFile(const QUrl& a, const QUrl& b) {
  return a.adjusted(QUrl::NormalizePathSegments) == b.adjusted(QUrl::NormalizePathSegments);
}

}  // namespace

QString alignmentPhaseName(AlignmentPhase phase) {
  switch (phase) {
    case AlignmentPhase::idle:
      return QStringLiteral("AlignmentPhase.idle");
    case AlignmentPhase::reading:
      return QStringLiteral("AlignmentPhase.reading");
    case AlignmentPhase::matching:
      return QStringLiteral("AlignmentPhase.matching");
    case AlignmentPhase::result:
      return QStringLiteral("AlignmentPhase.result");
    case AlignmentPhase::review:
      return QStringLiteral("AlignmentPhase.review");
    case AlignmentPhase::failed:
      return QStringLiteral("AlignmentPhase.failed");
  }
  return {};
}

SubtitleAlignmentController::SubtitleAlignmentController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // Unset hooks are filled in once, so later code calls them without a check. mediaDuration gets
  // no default and is tested in start().
  if (!options_.supportDirectory) options_.supportDirectory = [] { return appSupportDirectory(); };
  if (!options_.clock) options_.clock = [] { return QDateTime::currentDateTime(); };
  if (!options_.align) options_.align = &alignReference;
  if (options_.subtitles) {
    connect(options_.subtitles, &SubtitleController::changed, this,
            &SubtitleAlignmentController::selectionChanged);
  }
}

SubtitleAlignmentController::~SubtitleAlignmentController() { dispose(); }

std::optional<QUrl> SubtitleAlignmentController::fileOf(const SubtitleOption* option) {
  if (!option) return std::nullopt;
  if (const auto* external = std::get_if<ExternalSubtitle>(&option->source)) {
    if (external->file.scheme() == QLatin1String("file")) return external->file;
    return std::nullopt;
  }
  if (const auto* recognized = std::get_if<RecognizedSubtitleSource>(&option->source)) {
    if (recognized->subtitle.format.compare(QLatin1String("srt"), Qt::CaseInsensitive) == 0)
      return QUrl::fromLocalFile(recognized->subtitle.path);
  }
  return std::nullopt;
}

std::optional<QString> SubtitleAlignmentController::selectedKey() const {
  if (!options_.subtitles) return std::nullopt;
  const SubtitleOption* selected = options_.subtitles->state().selected();
  if (!selected) return std::nullopt;
  return selected->key;
}

playback::Micros SubtitleAlignmentController::subtitleDelay() const {
  return options_.subtitles ? options_.subtitles->state().delay : playback::Micros(0);
}

// Either the source or its aligned copy may be selected: during a preview it is the copy, and
// accepting or undoing must still be possible. A third subtitle blocks both.
bool SubtitleAlignmentController::sourceUnchanged() const {
  const std::optional<QString> selected = selectedKey();
  return selected == sourceKey_ || (alignedKey_ && selected == alignedKey_);
}

bool SubtitleAlignmentController::canApply() const {
  return result_ && result_->usable && sourceUnchanged() && !busy_ && !running();
}

bool SubtitleAlignmentController::canUndo() const {
  return (previewing_ || accepted_) && sourceUnchanged() && !busy_;
}

// Holds only while the delay in force is the one the last manual step set. If it was changed
// elsewhere, going back to the old baseline would discard that newer choice.
bool SubtitleAlignmentController::canRestoreManual() const {
  return manualBaseline_ && manualDelay_ == subtitleDelay() && !busy_ && !running() &&
         !previewing_ && !accepted_;
}

void SubtitleAlignmentController::publish() {
  if (!disposed_) emit changed();
}

// Refused while locked(), because a running match or an active copy still depends on the current
// pair of files. An old result does not fit a new reference, so it is dropped.
void SubtitleAlignmentController::setReference(QUrl reference) {
  if (disposed_ || locked()) return;
  reference_ = std::move(reference);
  result_.reset();
  error_.reset();
  phase_ = AlignmentPhase::idle;
  publish();
}

// Pool jobs are not stopped: raising generation_ makes the waiting start() return at its next
// check, and the late result is dropped. The reference stays, so start() can be called again.
void SubtitleAlignmentController::cancel() {
  if (disposed_ || !running()) return;
  ++generation_;
  phase_ = AlignmentPhase::idle;
  error_.reset();
  publish();
}

QCoro::Task<void> SubtitleAlignmentController::start() {
  if (disposed_ || locked() || !options_.subtitles) co_return;
  // The controller can be destroyed during a co_await, so self is tested before a member is
  // touched again.
  QPointer<SubtitleAlignmentController> self(this);
  const SubtitleOption* selected = options_.subtitles->state().selected();
  const std::optional<QUrl> source = fileOf(selected);
  if (!source || !reference_ || alignmentSameFile(*source, *reference_)) {
    error_ = QStringLiteral("choose_files");
    phase_ = AlignmentPhase::failed;
    publish();
    co_return;
  }
  const int generation = ++generation_;
  // selected points to an option held elsewhere, so its key is copied before publish(), whose
  // listeners may change the selection.
  sourceKey_ = selected->key;
  sourceFile_ = *source;
  sourceDigest_.reset();
  alignedFile_.reset();
  alignedKey_.reset();
  result_.reset();
  error_.reset();
  phase_ = AlignmentPhase::reading;
  publish();

  auto fail = [self, generation](const QString& code) {
    if (!self || !self->current(generation)) return;
    self->error_ = code;
    self->phase_ = AlignmentPhase::failed;
    self->publish();
  };

  const QUrl sourceUrl = *source;
  const QUrl referenceUrl = *reference_;
  auto order = std::make_shared<std::atomic<int>>(0);
  auto sourceRead = std::make_shared<AlignmentJob<QString>>();
  auto referenceRead = std::make_shared<AlignmentJob<QString>>();
  QFuture<void> sourceDone =
      alignmentRun(sourceRead, order, [sourceUrl] { return alignmentReadFile(sourceUrl); });
  QFuture<void> referenceDone = alignmentRun(
      referenceRead, order, [referenceUrl] { return alignmentReadFile(referenceUrl); });
  // One time limit over both reads.
  const QDeadlineTimer readDeadline(options_.readLimit);
  QCoro::Task<bool> sourceWait = finishedWithin(sourceDone, options_.readLimit);
  bool inTime = co_await std::move(sourceWait);
  if (!self || !self->current(generation)) co_return;
  if (inTime) {
    // The second wait gets only what the first left over: with a limit of 10 s and 4 s spent on
    // the source, the reference has 6 s.
    const auto left = std::chrono::milliseconds(readDeadline.remainingTime());
    QCoro::Task<bool> referenceWait = finishedWithin(referenceDone, left);
    inTime = co_await std::move(referenceWait);
    if (!self || !self->current(generation)) co_return;
  }
  if (!inTime) {
    fail(QStringLiteral("read_failed"));
    co_return;
  }
  // If both reads failed, the one that ended first is reported: with the source finished as 2 and
  // the reference as 1, the reference's error wins.
  if (sourceRead->error || referenceRead->error) {
    std::exception_ptr first = sourceRead->error;
    if (!first || (referenceRead->error && referenceRead->finished < sourceRead->finished))
      first = referenceRead->error;
    fail(alignmentFailureCode(first));
    co_return;
  }
  const QString sourceText = *sourceRead->value;
  const QString referenceText = *referenceRead->value;
  sourceDigest_ = alignmentDigest(sourceText);
  phase_ = AlignmentPhase::matching;
  publish();

  const playback::Micros duration =
      options_.mediaDuration ? options_.mediaDuration() : playback::Micros(0);
  const qint64 durationMs =
      std::max<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  auto matched = std::make_shared<AlignmentJob<AlignmentResult>>();
  // The aligner and the texts are copied into the job, because a match that passes its limit keeps
  // running, perhaps after the controller is gone.
  Aligner align = options_.align;
  auto matching = [align, sourceText, referenceText, durationMs] {
    return align(sourceText, referenceText, durationMs);
  };
  QFuture<void> matchDone = alignmentRun(matched, order, std::move(matching));
  QCoro::Task<bool> matchWait = finishedWithin(matchDone, options_.matchLimit);
  const bool matchedInTime = co_await std::move(matchWait);
  if (!self || !self->current(generation)) co_return;
  if (!matchedInTime) {
    fail(QStringLiteral("read_failed"));
    co_return;
  }
  if (matched->error) {
    fail(alignmentFailureCode(matched->error));
    co_return;
  }
  result_ = std::move(*matched->value);
  phase_ = result_->usable ? AlignmentPhase::result : AlignmentPhase::review;
  publish();
}

// Previews the copy, or keeps it when accept is true. Standard exceptions from the steps end as
// "apply_failed" and false, while a refusal such as "source_changed" has already set its own code.
QCoro::Task<bool> SubtitleAlignmentController::useCandidate(bool accept) {
  if (disposed_ || !canApply()) co_return false;
  QPointer<SubtitleAlignmentController> self(this);
  const int generation = generation_;
  // Set before applySteps() is called, since a QCoro task starts running at once and
  // selectionChanged() must stay quiet while the steps change the selection.
  busy_ = true;
  error_.reset();
  publish();
  QCoro::Task<bool> steps = applySteps(accept, generation);
  bool ok = false;
  try {
    ok = co_await std::move(steps);
  } catch (const std::exception&) {
    ok = false;
    if (self && self->current(generation)) self->error_ = QStringLiteral("apply_failed");
  }
  // After a reset() or dispose() in between, busy_ no longer belongs to this call. Otherwise
  // selectionChanged() now catches up on a choice made while it was being ignored.
  if (self && self->current(generation)) {
    self->busy_ = false;
    self->selectionChanged();
    self->publish();
  }
  co_return ok;
}

QCoro::Task<bool> SubtitleAlignmentController::applySteps(bool accept, int generation) {
  QPointer<SubtitleAlignmentController> self(this);
  QPointer<SubtitleController> subtitles(options_.subtitles);
  // Copied up front, because reset() may clear sourceKey_ during the waits below.
  const std::optional<QString> rememberedSource = sourceKey_;
  const playback::Micros previous = subtitleDelay();
  const QUrl sourceUrl = *sourceFile_;

  // The source must still be what was aligned.
  auto reread = std::make_shared<AlignmentJob<QString>>();
  auto order = std::make_shared<std::atomic<int>>(0);
  QFuture<void> readDone =
      alignmentRun(reread, order, [sourceUrl] { return alignmentReadFile(sourceUrl); });
  QCoro::Task<bool> readWait = finishedWithin(readDone, options_.readLimit);
  const bool inTime = co_await std::move(readWait);
  if (!self || !self->current(generation)) co_return false;
  if (!inTime) throw TimeoutError(QStringLiteral("reading the subtitle"));
  if (reread->error) std::rethrow_exception(reread->error);
  if (!sourceUnchanged()) co_return false;
  // The path can stay the same while the content does not, so the text is compared by digest with
  // the one that was matched.
  if (alignmentDigest(*reread->value) != sourceDigest_) {
    error_ = QStringLiteral("source_changed");
    co_return false;
  }

  // The copy is already selected, so accepting a preview only changes the flags and records the
  // time. Asking again for what is in force succeeds without a new entry.
  if (previewing_ || accepted_) {
    if (accept && !accepted_) {
      accepted_ = true;
      previewing_ = false;
      acceptedAt_.append(options_.clock());
    }
    co_return true;
  }

  QUrl aligned;
  // A copy written earlier is used again, for example after restore(), so repeated previews do not
  // add files.
  if (alignedFile_) {
    aligned = *alignedFile_;
  } else {
    QCoro::Task<QString> locating = options_.supportDirectory();
    const QString supportDirectory = co_await std::move(locating);
    if (!self || !self->current(generation)) co_return false;
    const SrtDocument document = result_->document;
    const AlignmentMapping mapping = result_->mapping;
    auto writing = [supportDirectory, document, mapping] {
      return alignmentWriteCopy(supportDirectory, document, mapping);
    };
    QCoro::Task<QUrl> written = runOnPool(std::move(writing));
    aligned = co_await std::move(written);
    if (!self || !self->current(generation)) co_return false;
  }
  // The selection has not been touched up to here. If the user picked another subtitle during the
  // read or the write, the attempt ends before it replaces that choice.
  if (!sourceUnchanged()) co_return false;
  // Stored before addFile(), so that a failed attempt can reuse the file and the key is there to
  // compare with the new selection.
  alignedFile_ = aligned;
  alignedKey_ = SubtitleOption::externalKey(aligned);
  delayBeforeApply_ = previous;

  QCoro::Task<bool> adding = subtitles->addFile(aligned);
  const bool added = co_await std::move(adding);
  if (!self || !self->current(generation) || !subtitles) co_return false;
  if (!added) {
    error_ = QStringLiteral("apply_failed");
    co_return false;
  }
  // Another subtitle was chosen while the copy was being added; that choice stands and no error is
  // set.
  if (selectedKey() != alignedKey_) co_return false;

  // The copy carries the shift in its cue times, so a delay left in force would be added on top. A
  // delay of 0 skips the call, which lets engines without delay support apply a copy.
  if (previous != playback::Micros(0)) {
    QCoro::Task<bool> zeroing = subtitles->setDelay(playback::Micros(0));
    const bool zeroed = co_await std::move(zeroing);
    if (!zeroed) {
      // Put the source back even when this attempt is no longer current.
      if (subtitles && rememberedSource) {
        QCoro::Task<bool> putBack = subtitles->choose(*rememberedSource);
        co_await std::move(putBack);
      }
      if (self && self->current(generation)) self->error_ = QStringLiteral("apply_failed");
      co_return false;
    }
    if (!self || !self->current(generation)) co_return false;
  }
  accepted_ = accept;
  previewing_ = !accept;
  if (accept) acceptedAt_.append(options_.clock());
  co_return true;
}

// Unlike useCandidate(), this passes exceptions on, but holds them until busy_ has been cleared,
// since otherwise the controller would stay locked.
QCoro::Task<bool> SubtitleAlignmentController::restore() {
  if (disposed_ || !canUndo()) co_return false;
  QPointer<SubtitleAlignmentController> self(this);
  const int generation = generation_;
  busy_ = true;
  publish();
  QCoro::Task<bool> steps = restoreSteps(generation);
  bool ok = false;
  std::exception_ptr error;
  try {
    ok = co_await std::move(steps);
  } catch (...) {
    error = std::current_exception();
  }
  if (self && self->current(generation)) {
    self->busy_ = false;
    self->selectionChanged();
    self->publish();
  }
  if (error) std::rethrow_exception(error);
  co_return ok;
}

QCoro::Task<bool> SubtitleAlignmentController::restoreSteps(int generation) {
  QPointer<SubtitleAlignmentController> self(this);
  QPointer<SubtitleController> subtitles(options_.subtitles);
  const QString source = sourceKey_.value_or(QString());
  // The source is selected before its delay is set, so the old delay is not applied to the aligned
  // copy.
  QCoro::Task<bool> choosing = subtitles->choose(source);
  const bool chosen = co_await std::move(choosing);
  if (!self || !self->current(generation) || !subtitles) co_return false;
  if (!chosen) {
    error_ = QStringLiteral("apply_failed");
    co_return false;
  }
  if (delayBeforeApply_) {
    const playback::Micros before = *delayBeforeApply_;
    QCoro::Task<bool> delaying = subtitles->setDelay(before);
    const bool delayed = co_await std::move(delaying);
    if (!self || !self->current(generation)) co_return false;
    // An engine without delays had none to put back.
    if (!delayed && before != playback::Micros(0)) {
      error_ = QStringLiteral("apply_failed");
      co_return false;
    }
  }
  // result_ and alignedFile_ stay, so the same copy can be previewed again without a new match or
  // file.
  previewing_ = false;
  accepted_ = false;
  error_.reset();
  co_return true;
}

// Steps to 250 ms and then 500 ms from a delay of 0 keep a baseline of 0, because before the
// second step the delay in force still equals manualDelay_. A delay set elsewhere breaks that
// match and becomes the new baseline.
QCoro::Task<bool> SubtitleAlignmentController::setManualDelay(playback::Micros delay) {
  if (disposed_ || locked() || !options_.subtitles) co_return false;
  QPointer<SubtitleAlignmentController> self(this);
  const int generation = generation_;
  // A series of steps keeps the delay from before its first step.
  if (manualDelay_ != subtitleDelay()) manualBaseline_ = subtitleDelay();
  busy_ = true;
  error_.reset();
  publish();
  QCoro::Task<bool> steps = manualSteps(delay, generation);
  bool ok = false;
  std::exception_ptr error;
  try {
    ok = co_await std::move(steps);
  } catch (...) {
    error = std::current_exception();
  }
  if (self && self->current(generation)) {
    self->busy_ = false;
    self->publish();
  }
  if (error) std::rethrow_exception(error);
  co_return ok;
}

QCoro::Task<bool> SubtitleAlignmentController::manualSteps(playback::Micros delay, int generation) {
  QPointer<SubtitleAlignmentController> self(this);
  const playback::Micros wanted = delay;
  QCoro::Task<bool> delaying = options_.subtitles->setDelay(wanted);
  const bool delayed = co_await std::move(delaying);
  // A refused delay leaves manualDelay_ and the history as they were.
  if (!delayed || !self || !self->current(generation)) co_return false;
  manualDelay_ = wanted;
  manualHistory_.append({options_.clock(), wanted});
  while (manualHistory_.size() > 100) manualHistory_.removeFirst();
  co_return true;
}

QCoro::Task<bool> SubtitleAlignmentController::restoreManual() {
  if (disposed_ || !canRestoreManual()) co_return false;
  QPointer<SubtitleAlignmentController> self(this);
  const playback::Micros baseline = *manualBaseline_;
  // Goes through setManualDelay(), so the way back is recorded in the history too. Clearing both
  // values afterwards makes the next step start a new series.
  QCoro::Task<bool> delaying = setManualDelay(baseline);
  const bool ok = co_await std::move(delaying);
  if (ok && self && !self->disposed_) {
    self->manualBaseline_.reset();
    self->manualDelay_.reset();
    self->publish();
  }
  co_return ok;
}

// Ends a preview or an accepted state once the selection leaves the aligned copy. It does nothing
// while busy_, because the controller's own steps pass through such selections; useCandidate() and
// restore() call it again when they are done.
void SubtitleAlignmentController::selectionChanged() {
  if (disposed_ || busy_ || (!previewing_ && !accepted_)) return;
  if (selectedKey() == alignedKey_) return;
  // The user picked another subtitle: the aligned copy is just another external file now.
  previewing_ = false;
  accepted_ = false;
  delayBeforeApply_.reset();
  publish();
}

// Raises generation_ so that waiting coroutines leave the cleared state alone. busy_ has to be
// cleared here, since those coroutines then no longer do it. Written copies stay on disk.
void SubtitleAlignmentController::reset() {
  if (disposed_) return;
  ++generation_;
  phase_ = AlignmentPhase::idle;
  result_.reset();
  reference_.reset();
  error_.reset();
  sourceKey_.reset();
  alignedKey_.reset();
  alignedFile_.reset();
  sourceFile_.reset();
  sourceDigest_.reset();
  delayBeforeApply_.reset();
  manualBaseline_.reset();
  manualDelay_.reset();
  busy_ = false;
  previewing_ = false;
  accepted_ = false;
  acceptedAt_.clear();
  manualHistory_.clear();
  publish();
}

// Can be called more than once, and the destructor calls it too. With disposed_ set, publish()
// stays silent and current() is false for each waiting coroutine.
void SubtitleAlignmentController::dispose() {
  if (disposed_) return;
  if (options_.subtitles) disconnect(options_.subtitles, nullptr, this, nullptr);
  disposed_ = true;
  ++generation_;
}

}  // namespace cdl::player
