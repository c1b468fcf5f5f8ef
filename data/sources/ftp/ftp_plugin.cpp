/*
 * Lists folders, asks file sizes and streams file contents over FTP with libcurl. Listings and
 * sizes run as jobs on the plugin's worker and share one kept control handle; each retrieval opens
 * a connection of its own on a thread of the transfer pool. A retrieval thread and its reader meet
 * in a RetrieveState: libcurl's callback queues chunks, next() takes them, and the mutex guards
 * the queue and the flags around it. Opening a file needs its size first, then hands the gateway a
 * reader that starts one transfer per requested range and cancels the one before.
 */
#include "data/sources/ftp/ftp_plugin.h"

#include <curl/curl.h>

#include "data/net/curl_library.h"

#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#ifdef __linux__
#include <pthread.h>
#endif

#include <QCoroFuture>
#include <QPromise>

#include "core/async/await_future.h"
#include "core/async/timeout_error.h"
#include "core/util/logging.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/common/listing_answer.h"
#include "data/sources/common/network_source_texts.h"
#include "data/sources/gateway/stream_gateway.h"

namespace cdl::sources {
namespace {

const QString kFtpService = QStringLiteral("FTP");

void curlInit() {
  // The first caller runs curl_global_init while other threads arriving here wait for it, so
  // within this file it runs once and before a handle is created.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

[[noreturn]] void fail(ErrorCode code, NetText text) {
  throw PluginException(code, netText(text), false);
}

// Paths travel inside commands: a line break would end the command early.
void checkCommandText(const QString& path) {
  if (path.contains(QLatin1Char('\r')) || path.contains(QLatin1Char('\n')))
    fail(ErrorCode::invalidInput, NetText::FtpBadCharacters);
}

// "%2F" makes the path absolute (from the server's root, not the sign-in folder).
QByteArray ftpUrl(const FtpEndpoint& e, const QString& path, bool folder) {
  QByteArray url =
      "ftp://" + QUrl::toPercentEncoding(e.host, "[]:") + ":" + QByteArray::number(e.port) + "/%2F";
  QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  for (int i = 0; i < segments.size(); ++i)
    url += (i ? "/" : "") + QUrl::toPercentEncoding(segments[i]);
  // The trailing slash tells libcurl that the URL names a directory to list, not a file to fetch.
  if (folder) url += "/";
  return url;
}

// What the server answered during one operation. Callers use it to tell a refusal before the data
// from a break in the middle of it, which the CURLcode alone does not show.
struct CurlReply {
  QList<int> codes;  // every reply code, in order
  bool transferStarted = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<CurlReply*>(user);
  const QByteArray line(data, qsizetype(size * count));
  bool ok = false;
  const int code = line.left(3).toInt(&ok);
  // Only the last line of a reply has a space after the code. In a multi-line reply "226-Closing"
  // is skipped and "226 Done" is recorded, so each reply counts once.
  if (ok && line.size() >= 4 && line.at(3) == ' ') {
    reply->codes.append(code);
    // 150 and 125 are the preliminary replies that announce the data transfer.
    if (code == 150 || code == 125) reply->transferStarted = true;
  }
  return size * count;
}

// A listing parsed line by line as it arrives; past the cap the transfer stops.
struct ListingSink {
  QString folder;
  bool mlsd = false;
  QByteArray partial;  // the line not yet ended
  qint64 total = 0;
  bool tooLarge = false;
  QList<RemoteFile> files;

  // An exception raised inside the write callback, held here until curl_easy_perform has returned.
  // It must not unwind through libcurl's C frames.
  std::exception_ptr refused;

  // Decodes a whole line at a time, so a UTF-8 character split between two network blocks is
  // joined before it is read. Lines that are no entry are dropped silently.
  void line(const QByteArray& bytes) {
    if (auto file = parseFtpLine(QString::fromUtf8(bytes), folder, mlsd)) {
      try {
        appendListed(files, std::move(*file));
      } catch (...) {
        refused = std::current_exception();
      }
    }
  }
  // Handles a last line that came without a line break. It may set `refused` too, so the caller
  // checks that after this call, not before.
  void finish() {
    if (!partial.isEmpty()) line(partial);
    partial.clear();
  }
};

size_t onListingData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ListingSink*>(user);
  const qsizetype n = qsizetype(size * count);
  sink->total += n;
  if (sink->total > kMaxListingBytes) {
    sink->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  // New bytes join the unfinished line, then every complete line is taken off. With "ab" left over
  // and "c\nde" arriving, line() gets "abc" and "de" stays for the next block.
  sink->partial.append(data, n);
  qsizetype start = 0;
  while (!sink->refused) {
    const qsizetype end = sink->partial.indexOf('\n', start);
    if (end < 0) break;
    sink->line(sink->partial.mid(start, end - start));
    start = end + 1;
  }
  sink->partial.remove(0, start);
  // Returning fewer bytes than were offered makes libcurl stop, so a refused entry ends the
  // transfer at once.
  return sink->refused ? 0 : size * count;
}

// The full count must be reported as taken; anything less would count as a write error.
size_t ignoreData(char*, size_t size, size_t count, void*) { return size * count; }

// Sets what every operation needs on a fresh or reset handle. libcurl copies the string options,
// so the temporary byte arrays may die at once, but it keeps the pointers `reply` and `quote`:
// both must outlive the transfer.
void commonOptions(CURL* curl, const FtpEndpoint& e, CurlReply* reply, curl_slist* quote) {
  // Transfers run on several threads, and libcurl's signal-based time-outs are not usable there.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(curl, CURLOPT_USERNAME, e.username.toUtf8().constData());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, e.password.toUtf8().constData());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(e.timeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(e.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
  // Data connections go to the control connection's peer, never to an address a reply names.
  curl_easy_setopt(curl, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  // One CWD goes straight to the target folder instead of one for each path segment, which saves
  // round trips on deep paths.
  curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, reply);
  if (quote) curl_easy_setopt(curl, CURLOPT_PREQUOTE, quote);
}

// Failures every FTP step shares: sign-in, greeting, binary mode, passive mode, time limits.
void throwCommon(CURLcode code) {
  switch (code) {
    case CURLE_LOGIN_DENIED:
      fail(ErrorCode::authRequired, NetText::FtpSignInFailed);
    case CURLE_WEIRD_SERVER_REPLY:
      fail(ErrorCode::networkUnavailable, NetText::FtpRefused);
    case CURLE_FTP_COULDNT_SET_TYPE:
      fail(ErrorCode::unsupported, NetText::FtpNoBinary);
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
      fail(ErrorCode::unsupported, NetText::FtpNoPassive);
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError(kFtpService);
    default:
      break;
  }
}

[[noreturn]] void throwOther(CURLcode code) {
  throw std::runtime_error(std::string("FTP: ") + curl_easy_strerror(code));
}

// Shared by a stream and its transfer thread through shared_ptr, so either side may go first.
// `queued` equals the bytes held in `chunks`, and `position` moves only when bytes are accepted,
// so a new connection can resume there without gap or repeat.
struct RetrieveState {
  RetrieveState(std::shared_ptr<FtpTransferPool> transfers, FtpEndpoint e, QString file,
                qint64 from, std::chrono::milliseconds limit)
      : pool(std::move(transfers)),
        endpoint(std::move(e)),
        path(std::move(file)),
        position(from),
        total(limit) {}

  const std::shared_ptr<FtpTransferPool> pool;
  const FtpEndpoint endpoint;
  const QString path;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QByteArray> chunks;
  qint64 queued = 0;
  qint64 position;  // the offset in the file of the next byte to arrive
  // Limit for one connection's whole transfer; zero means none.
  const std::chrono::milliseconds total;
  bool done = false;
  // A reader that took nothing for the endpoint's time-out (a paused player) lets its connection
  // and thread go, so it cannot starve the source's other transfers; its next read goes on from
  // `position`.
  bool parked = false;
  bool idle = false;  // parked, and its transfer has ended
  std::exception_ptr error;
  std::atomic<bool> cancelled{false};
  // The reader waiting for a chunk or the end; finished by the transfer thread, so no thread of
  // the reader's side is held while the server is slow.
  std::shared_ptr<QPromise<void>> waiter;
  // 4 MiB, or 4194304 bytes. It is tested before a block is added, so the queue can pass it by one
  // block.
  static constexpr qint64 kMaxQueued = 4 << 20;

  // Under the mutex.
  void wake() {
    // The promise is taken out of the slot before it is finished, so it cannot be finished twice.
    if (auto w = std::exchange(waiter, nullptr)) w->finish();
    changed.notify_all();
  }
};

// Runs on the transfer thread inside curl_easy_perform. While it waits for room libcurl reads
// nothing more from the socket, which is how a slow reader slows the server. Returning 0 ends the
// transfer with a write error; runRetrieve tells from `parked` and `cancelled` what that meant.
size_t onRetrieveData(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<RetrieveState*>(user);
  std::unique_lock lock(state->mutex);
  // At least one second, so a zero time-out does not park the transfer the moment the queue is
  // full.
  const auto patience = std::max(state->endpoint.timeout, std::chrono::seconds(1));
  const bool room = state->changed.wait_for(lock, patience, [&] {
    return state->cancelled || state->queued < RetrieveState::kMaxQueued;
  });
  if (state->cancelled) return 0;
  if (!room) {
    state->parked = true;  // these bytes come again from `position` on the next connection
    return 0;
  }
  state->chunks.emplace_back(data, qsizetype(size * count));
  state->queued += qint64(size * count);
  state->position += qint64(size * count);
  state->wake();
  return size * count;
}

// libcurl calls this even when no data flows, so a cancel also reaches a transfer whose server is
// silent. A nonzero result aborts it.
int onRetrieveProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<RetrieveState*>(user)->cancelled ? 1 : 0;
}

// A transfer that stays below one byte a second for the source's time-out is given up.
void stallLimits(CURL* curl, const FtpEndpoint& e) {
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // At least 1, because a zero time would switch the stall check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(std::max<qint64>(e.timeout.count(), 1)));
}

// One connection's transfer from `offset`; the reply codes go to `reply`.
CURLcode performRetrieve(RetrieveState& state, qint64 offset, CurlReply& reply) {
  const FtpEndpoint& e = state.endpoint;
  curlInit();
  CURL* curl = curl_easy_init();
  // The asterisk lets the command fail without ending the operation, for servers that do not know
  // OPTS UTF8.
  curl_slist* quote = curl_slist_append(nullptr, "*OPTS UTF8 ON");
  commonOptions(curl, e, &reply, quote);
  const QByteArray url = ftpUrl(e, state.path, false);
  curl_easy_setopt(curl, CURLOPT_URL, url.constData());
  if (offset > 0) curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t(offset));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onRetrieveData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  // The progress callback that carries a cancel is only called while NOPROGRESS is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onRetrieveProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  stallLimits(curl, e);
  if (state.total.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(state.total.count()));
  const CURLcode code = curl_easy_perform(curl);
  // Cleaning up the handle also closes its connection; a later resume signs in again.
  curl_easy_cleanup(curl);
  curl_slist_free_all(quote);
  return code;
}

// Runs on a pool thread until the transfer ends, fails, is cancelled or goes idle. Each round of
// the loop is one connection, started at the current `position`; a parked transfer whose reader
// has made room goes round again.
void runRetrieve(const std::shared_ptr<RetrieveState>& state) {
  for (;;) {
    qint64 offset = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled) {  // replaced or dropped while it waited for a thread
        state->done = true;
        state->wake();
        return;
      }
      offset = state->position;
    }
    CurlReply reply;
    // No lock is held here, since onRetrieveData takes the same mutex during the call.
    const CURLcode code = performRetrieve(*state, offset, reply);
    {
      std::lock_guard lock(state->mutex);
      if (state->parked && !state->cancelled) {
        // The reader came back while the connection closed: go on at once. Otherwise its next
        // read starts a transfer again.
        if (state->queued >= RetrieveState::kMaxQueued) {
          // Set under the same lock as the queue check, so a next() that comes later sees it and
          // starts a new transfer. Otherwise the reader would drain the queue and then wait for a
          // chunk that no thread brings.
          state->idle = true;
          return;
        }
        state->parked = false;
        continue;
      }
    }
    std::exception_ptr error;
    // After a cancel the aborted transfer's code is ignored, and the stream simply ends.
    if (code != CURLE_OK && !state->cancelled) {
      try {
        throwCommon(code);
        // Goes from the specific to the general: shared failures, then a server that cannot resume
        // at an offset, then a transfer that never started, and last a break in mid-file with
        // libcurl's own text.
        if (code == CURLE_FTP_COULDNT_USE_REST) fail(ErrorCode::unsupported, NetText::FtpNoResume);
        if (!reply.transferStarted) fail(ErrorCode::notFound, NetText::FtpCannotRead);
        throwOther(code);
      } catch (...) {
        error = std::current_exception();
      }
    }
    std::lock_guard lock(state->mutex);
    // Chunks already queued stay readable: next() hands them out before it rethrows this error.
    state->error = error;
    state->done = true;
    state->wake();
    return;
  }
}

void startRetrieve(const std::shared_ptr<RetrieveState>& state) {
  state->pool->start([state] { runRetrieve(state); });
}

void cancelRetrieve(RetrieveState& state) {
  // Set before the mutex is taken. A callback that has just tested its condition holds the mutex
  // until it sleeps, so the wake below cannot slip in between and be missed.
  state.cancelled = true;
  std::lock_guard lock(state.mutex);
  if (state.idle) state.done = true;  // no transfer is left to end it
  state.wake();
}

// The reader's end of a transfer. The job is queued on construction, before the first next(), and
// dropping the stream cancels it, so an abandoned range does not keep a pool thread.
class RetrieveStream : public SourceByteStream {
 public:
  RetrieveStream(std::shared_ptr<FtpTransferPool> pool, const FtpEndpoint& e, const QString& path,
                 qint64 offset, std::chrono::milliseconds total)
      : state_(std::make_shared<RetrieveState>(std::move(pool), e, path, offset, total)) {
    startRetrieve(state_);
  }
  const std::shared_ptr<RetrieveState>& state() const { return state_; }
  ~RetrieveStream() override { cancel(); }

  QCoro::Task<std::optional<QByteArray>> next() override {
    // The coroutine's own reference keeps the state alive if the stream is destroyed while it is
    // suspended.
    auto state = state_;
    QFuture<void> arrived;
    bool resume = false;
    {
      std::lock_guard lock(state->mutex);
      // The reader is back: a parked transfer refills behind what is still queued.
      resume = state->idle && !state->cancelled && !state->done;
      if (resume) state->parked = state->idle = false;
      // The emptiness check and the new promise share one lock, so no chunk can arrive unnoticed
      // between them. There is a single waiter slot, so calls to next() must not overlap.
      if (state->chunks.empty() && !state->done) {
        state->waiter = std::make_shared<QPromise<void>>();
        state->waiter->start();
        arrived = state->waiter->future();
      }
    }
    if (resume) startRetrieve(state);
    if (arrived.isValid()) {
      FutureSettled arrivedSettled(arrived);  // g++ 12: see docs/ARCHITECTURE.md
      co_await arrivedSettled;
    }
    std::lock_guard lock(state->mutex);
    if (!state->chunks.empty()) {
      QByteArray chunk = std::move(state->chunks.front());
      state->chunks.pop_front();
      state->queued -= chunk.size();
      // Wakes a transfer thread that waits in onRetrieveData for room in the queue.
      state->changed.notify_all();
      co_return chunk;
    }
    if (state->error) std::rethrow_exception(state->error);
    // Reached at the end of the file and also after a cancel, which looks like a normal end to the
    // reader.
    co_return std::nullopt;
  }

  void cancel() override { cancelRetrieve(*state_); }

 private:
  std::shared_ptr<RetrieveState> state_;
};

// The range a player reads now from one opened file.
struct CurrentRange {
  std::mutex mutex;
  // Weak, so a finished stream's queued chunks are not kept in memory just because it was the
  // latest range.
  std::weak_ptr<RetrieveState> state;

  void replace(const std::shared_ptr<RetrieveState>& next) {
    std::shared_ptr<RetrieveState> previous;
    {
      std::lock_guard lock(mutex);
      previous = std::exchange(state, next).lock();
    }
    // Cancelled outside this lock. The older range's thread and connection become free for other
    // transfers as soon as its callbacks notice.
    if (previous) cancelRetrieve(*previous);
  }
};

// Threads of a pool that find no transfer for this long end.
constexpr std::chrono::seconds kFtpIdleThread{5};

}  // namespace

// Reads one listing line, either MLSD facts or the Unix or DOS style of LIST, into an entry whose
// path is the folder plus the name. Blank lines, summaries such as "total 12" and unknown formats
// give nullopt.
std::optional<RemoteFile> parseFtpLine(const QString& rawLine, const QString& folder, bool mlsd) {
  static const QRegularExpression unix(QStringLiteral(
      R"(^([\-dlbcps])\S{9}\S*\s+\d+\s+\S+\s+\S+\s+(\d+)\s+\w{3}\s+\d{1,2}\s+[\d:]{4,5}\s+(.+)$)"));
  static const QRegularExpression dos(
      QStringLiteral(R"(^\d{2}-\d{2}-\d{2,4}\s+\d{1,2}:\d{2}\s*(?:AM|PM)?\s+(<DIR>|\d+)\s+(.+)$)"),
      QRegularExpression::CaseInsensitiveOption);
  const auto child = [&](const QString& name) {
    return folder == QLatin1String("/") ? QLatin1Char('/') + name
                                        : folder + QLatin1Char('/') + name;
  };
  QString line = rawLine;
  if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  if (line.trimmed().isEmpty()) return std::nullopt;
  {
    RemoteFile file;
    QString name;
    if (mlsd) {
      // The first space ends the facts, so the name may hold spaces itself: "type=file;size=42; a
      // b.txt" gives a 42-byte file "a b.txt".
      const qsizetype space = line.indexOf(QLatin1Char(' '));
      if (space < 0) return std::nullopt;
      QString type;
      std::optional<qint64> size;
      for (const QString& fact : line.left(space).split(QLatin1Char(';'))) {
        const qsizetype eq = fact.indexOf(QLatin1Char('='));
        if (eq < 0) continue;  // not a fact
        const QString key = fact.left(eq).toLower();
        const QString value = fact.mid(eq + 1);
        if (key == QLatin1String("type")) type = value.toLower();
        if (key == QLatin1String("size")) {
          bool ok = false;
          const qint64 n = value.toLongLong(&ok);
          // A size that is no number leaves the size unknown and keeps the entry.
          if (ok) size = n;
        }
      }
      // A line without a type fact is no entry (its "name" may be any bytes at all).
      if (type.isEmpty() || type == QLatin1String("cdir") || type == QLatin1String("pdir"))
        return std::nullopt;
      name = line.mid(space + 1);
      file.folder = type == QLatin1String("dir");
      // In "-rw-r--r-- 1 ftp ftp 1024 Jan 05 12:30 a b.txt" the captures are "-", "1024" and "a
      // b.txt".
      file.size = size;
    } else if (const auto m = unix.match(line); m.hasMatch()) {
      const QString kind = m.captured(1);
      name = m.captured(3);
      // A symbolic link is listed as "name -> target"; only the part before the arrow is its name.
      if (kind == QLatin1String("l")) name = name.section(QStringLiteral(" -> "), 0, 0);
      file.folder = kind == QLatin1String("d");
      file.size = m.captured(2).toLongLong();
    } else if (const auto d = dos.match(line); d.hasMatch()) {
      name = d.captured(2);
      file.folder = d.captured(1).toUpper() == QLatin1String("<DIR>");
      if (!file.folder) file.size = d.captured(1).toLongLong();
    } else {
      return std::nullopt;
    }
    // A slash would make the joined path point below this folder instead of at an entry in it.
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) return std::nullopt;
    // Control characters make no file name a person could see or a command could carry.
    for (const QChar ch : name) {
      if (ch.category() == QChar::Other_Control) return std::nullopt;
    }
    file.path = child(name);
    return file;
  }
}

QList<RemoteFile> parseFtpListing(const QString& text, const QString& folder, bool mlsd) {
  QList<RemoteFile> out;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (auto file = parseFtpLine(line, folder, mlsd)) out.append(std::move(*file));
  }
  return out;
}

// Queues a job and adds a thread only when there are more jobs than idle threads and the bound
// allows it. With one idle thread, a first job wakes it and a second, still queued beside the
// first, starts a new thread. At the bound, jobs wait their turn.
void FtpTransferPool::start(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (qsizetype(jobs_.size()) > idle_ && threads_ < bound_) {
    ++threads_;
    peak_ = std::max(peak_, threads_);
    // The thread is detached and holds a reference to the pool, so the pool must be owned by a
    // shared_ptr and lives until its last thread has ended.
    std::thread([self = shared_from_this()] {
#ifdef __linux__
      pthread_setname_np(pthread_self(), kFtpTransferThreadName);
#endif
      self->run();
    }).detach();
  } else {
    wake_.notify_one();
  }
}

void FtpTransferPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool got = wake_.wait_for(lock, kFtpIdleThread, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        // Counted down under the same lock as the failed wait, so start() never relies on a thread
        // that is about to end.
        --threads_;
        return;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run unlocked; a long transfer would otherwise block start() and the other threads.
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the thread looks for more
    lock.lock();
  }
}

int FtpTransferPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

int FtpTransferPool::peakThreads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::unique_ptr<SourceByteStream> ftpRetrieve(std::shared_ptr<FtpTransferPool> pool,
                                              const FtpEndpoint& endpoint, const QString& path,
                                              qint64 offset, std::chrono::milliseconds total) {
  // Checked before the stream exists, because its constructor already queues the transfer.
  checkCommandText(path);
  return std::make_unique<RetrieveStream>(std::move(pool), endpoint, path, offset, total);
}

// The control connection: one libcurl handle whose connection is kept between operations and
// dropped after any failure, so a half-read reply never reaches the next operation.
struct FtpPlugin::Control {
  CURL* curl = nullptr;
  curl_slist* quote = nullptr;

  ~Control() { close(); }
  CURL* handle() {
    curlInit();
    if (!curl) curl = curl_easy_init();
    if (!quote) quote = curl_slist_append(nullptr, "*OPTS UTF8 ON");
    // Clears the options of the last operation but keeps the live connection, so each operation
    // must set all of its options again.
    curl_easy_reset(curl);
    return curl;
  }
  void close() {
    if (curl) curl_easy_cleanup(curl);  // sends QUIT
    curl = nullptr;
    if (quote) curl_slist_free_all(quote);
    quote = nullptr;
  }

  // Tries MLSD first, whose facts have a fixed form, and falls back to LIST when the server
  // rejects the command. Each attempt has its own reply and sink, so nothing from the first leaks
  // into the second.
  QList<RemoteFile> list(const FtpEndpoint& e, const QString& path) {
    for (const bool mlsd : {true, false}) {
      CURL* c = handle();
      CurlReply reply;
      ListingSink sink{path, mlsd};
      commonOptions(c, e, &reply, quote);
      const QByteArray url = ftpUrl(e, path, true);
      curl_easy_setopt(c, CURLOPT_URL, url.constData());
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, mlsd ? "MLSD" : "LIST");
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onListingData);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
      // The whole listing gets twice the time-out: 30 seconds become 60000 ms.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(e.timeout.count() * 1000) * 2);
      stallLimits(c, e);
      const CURLcode code = curl_easy_perform(c);
      if (code == CURLE_OK) {
        sink.finish();
        if (sink.refused) std::rethrow_exception(sink.refused);
        return std::move(sink.files);
      }
      // The connection goes before any error is sorted out, so the LIST attempt also signs in anew
      // through handle().
      close();
      if (sink.tooLarge) throw listingTooLarge();
      if (sink.refused) std::rethrow_exception(sink.refused);
      throwCommon(code);
      const int last = reply.codes.isEmpty() ? 0 : reply.codes.last();
      // Ended with an error after the data came: what arrived may be cut short.
      if (reply.transferStarted) fail(ErrorCode::networkUnavailable, NetText::FtpListingIncomplete);
      // Tested before the fallback: 550 is about the folder, not the command, so LIST would not
      // help.
      if (last == 550) fail(ErrorCode::notFound, NetText::FtpFolderMissing);
      if (mlsd && last >= 500) continue;  // no MLSD on this server: LIST
      fail(ErrorCode::networkUnavailable, NetText::FtpCannotList);
    }
    fail(ErrorCode::networkUnavailable, NetText::FtpCannotList);
  }

  // Asks for the size without fetching the file. Sign-in, time-out and connection failures throw;
  // nullopt means the server gave no usable size.
  std::optional<qint64> size(const FtpEndpoint& e, const QString& path) {
    CURL* c = handle();
    CurlReply reply;
    commonOptions(c, e, &reply, quote);
    const QByteArray url = ftpUrl(e, path, false);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ignoreData);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(e.timeout.count() * 1000) * 2);
    const CURLcode code = curl_easy_perform(c);
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (code != CURLE_OK) {
      close();
      throwCommon(code);
      if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) throwOther(code);
    }
    // The length counts only if a 213 reply, the code SIZE is answered with, was among the
    // replies.
    if (!reply.codes.contains(213) || length < 0) return std::nullopt;
    return qint64(length);
  }
};

FtpPlugin::FtpPlugin(SourceConfig config, QString secret)
    : RemoteFilePlugin(std::move(config)),
      worker_(std::make_shared<Worker>(QStringLiteral("ftp-control"))),
      control_(std::make_shared<Control>()),
      // The source's own concurrency, but never below a played range beside one side file.
      transfers_(std::make_shared<FtpTransferPool>(
          int(std::clamp<qint64>(this->config().maxConcurrentRequests, 2, 8)))) {
  const QUrl url(this->config().address);
  endpoint_.host = url.host();
  endpoint_.port = url.port(21);
  const bool anonymous = this->config().username.isEmpty();
  endpoint_.username = anonymous ? QStringLiteral("anonymous") : this->config().username;
  // Without a user name the given secret is not used.
  endpoint_.password = anonymous ? QStringLiteral("anonymous@") : secret;
  endpoint_.timeout = timeout();
}

FtpPlugin::~FtpPlugin() {
  // The job holds its own reference to the control, so the handle is still there when the close
  // runs after the plugin's members are gone. It is posted before shutdown().
  auto control = control_;
  worker_->post([control] { control->close(); });
  worker_->shutdown();
}

QCoro::Task<QList<RemoteFile>> FtpPlugin::list(QString path) {
  checkCommandText(path);
  if (closed_)
    throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
  // The job captures copies and not `this`, so it does not depend on the plugin's life while it
  // waits or runs.
  auto control = control_;
  const FtpEndpoint e = endpoint_;
  auto job = [control, e, path] { return control->list(e, path); };
  auto worker = worker_;
  auto task = worker->call(std::move(job));
  co_return co_await std::move(task);
}

QCoro::Task<std::optional<qint64>> FtpPlugin::size(QString path) {
  checkCommandText(path);
  if (closed_)
    throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
  auto control = control_;
  const FtpEndpoint e = endpoint_;
  auto job = [control, e, path] { return control->size(e, path); };
  auto worker = worker_;
  auto task = worker->call(std::move(job));
  co_return co_await std::move(task);
}

QCoro::Task<QByteArray> FtpPlugin::read(QString path, qint64 limit) {
  const std::optional<qint64> known = co_await size(path);
  // A size known to be too large is refused before any transfer; an unknown one goes on, and the
  // limit is applied to the chunks as they come.
  if (known && *known > limit)
    throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge), false);
  // A side file is small: the whole read gets twice the source's time-out.
  const std::chrono::milliseconds total = endpoint_.timeout * 2;
  auto stream = retrieve(path, 0, total);
  QByteArray collected;
  try {
    while (auto chunk = co_await stream->next()) appendCapped(collected, *chunk, limit);
  } catch (...) {
    stream->cancel();
    throw;
  }
  co_return collected;
}

QCoro::Task<std::shared_ptr<PlayableStream>> FtpPlugin::open(QString path, QString displayName) {
  const std::optional<qint64> known = co_await size(path);
  // The gateway's ranged stream is built from the total length, so a file of unknown size cannot
  // be opened.
  if (!known) fail(ErrorCode::unsupported, NetText::FtpNoSize);
  StreamGateway::Reader reader = rangeReader(path);
  auto task = StreamGateway::ranged(displayName, *known, reader);
  co_return co_await std::move(task);
}

std::unique_ptr<SourceByteStream> FtpPlugin::retrieve(const QString& path, qint64 offset,
                                                      std::chrono::milliseconds total) const {
  return ftpRetrieve(transfers_, endpoint_, path, offset, total);
}

// The returned function can be called for every seek. Its copies share one CurrentRange, so a new
// range cancels the previous one of the same opened file but leaves other files alone. The second
// argument is ignored: a transfer runs from `first` towards the end of the file until it is
// cancelled.
StreamGateway::Reader FtpPlugin::rangeReader(const QString& path) const {
  checkCommandText(path);
  auto current = std::make_shared<CurrentRange>();
  return [pool = transfers_, e = endpoint_, path, current](qint64 first, qint64) {
    auto stream =
        std::make_unique<RetrieveStream>(pool, e, path, first, std::chrono::milliseconds{});
    current->replace(stream->state());
    return std::unique_ptr<SourceByteStream>(std::move(stream));
  };
}

QCoro::Task<void> FtpPlugin::dispose() {
  // Set before the first suspension, so list() and size() calls made while the close is pending
  // are refused.
  closed_ = true;
  auto control = control_;
  auto job = [control] { control->close(); };
  auto worker = worker_;
  try {
    auto task = worker->call(std::move(job));
    co_await std::move(task);
  } catch (const std::exception&) {
    CDL_DEBUG("sources") << "Closing the FTP control connection failed:" << currentExceptionText();
  }
}

}  // namespace cdl::sources
