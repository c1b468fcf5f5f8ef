/*
 * Lists, reads, writes and renames files on an SMB server, each connection through its own
 * libsmbclient context. The first guard taken in the process sets up the library: thread
 * functions, a lasting context and the shared locks. An operation then builds a percent-encoded
 * URL, fetches the matching function from the context and calls it under SmbCallGuard, which locks
 * only when the library could not be made thread-safe. fail() turns an errno into SmbError and
 * marks the connection closed when the server is lost, while touched() records the last answer.
 * Open files use their connection's context, so they have to be closed before it goes.
 */
#include "data/sources/smb/smb_connection.h"

#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <pthread.h>

#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/util/logging.h"
#include "data/sources/smb/smb_library.h"

namespace cdl::sources {
namespace {

// Cuts the UTF-8 form to length - 1 bytes so that the terminator fits: with length 4, "abcdef"
// becomes "abc" and out[3] holds the NUL. A length of 0 or less writes nothing.
void copyInto(char* out, int length, const QString& value) {
  if (length <= 0) return;
  const QByteArray bytes = value.toUtf8();
  const int n = std::min<int>(bytes.size(), length - 1);
  std::memcpy(out, bytes.constData(), size_t(n));
  out[n] = '\0';
}

// libsmbclient calls this back when it needs a login. The server and share arguments are ignored
// because a context serves one host; the credentials come from the user data pointer set in the
// constructor.
void authenticate(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroupLength,
                  char* user, int userLength, char* password, int passwordLength) {
  const auto* credentials = static_cast<const SmbCredentials*>(smbc_getOptionUserData(context));
  if (!credentials) return;
  // An empty domain leaves the workgroup the library has already put in its buffer. User name and
  // password are overwritten even when empty.
  if (!credentials->domain.isEmpty()) copyInto(workgroup, workgroupLength, credentials->domain);
  copyInto(user, userLength, credentials->username);
  copyInto(password, passwordLength, credentials->password);
}

}  // namespace

// The number is kept beside the text so that callers can branch on it, as browseHere does for
// ENOTDIR.
SmbError::SmbError(const QString& operation, const QString& path, int error)
    : std::runtime_error((QStringLiteral("SMB ") + operation + QStringLiteral(" failed for ") +
                          path + QStringLiteral(": ") +
                          QString::fromLocal8Bit(std::strerror(error)))
                             .toStdString()),
      error_(error) {}

// EIO counts as a loss too. It is also the value fail() puts in for a missing errno, so an
// unexplained failure closes the connection, while ENOENT or EACCES leaves it usable.
bool SmbError::isConnectionLoss() const {
  switch (error_) {
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EIO:
      return true;
    default:
      return false;
  }
}

// libsmbclient keeps its scratch memory (talloc stack frames) per thread only once thread
// functions are installed; Debian's build does not export smbc_thread_posix, so the same functions
// are handed to libsamba-util's smb_thread_set_functions directly. Each connection then owns its
// context and waits on its own server without holding up any other. Without that symbol calls of
// different threads must not overlap, and one lock is held across them.
struct SmbThreadFunctions {
  // The table reaches the library through a symbol cast by hand, so the compiler cannot check it:
  // the order and signatures of these members must stay as the library expects them.
  int (*createMutex)(const char*, void**, const char*);
  void (*destroyMutex)(void*, const char*);
  int (*lockMutex)(void*, int, const char*);
  int (*createTls)(const char*, void**, const char*);
  void (*destroyTls)(void**, const char*);
  int (*setTls)(void*, const void*, const char*);
  void* (*getTls)(void*, const char*);
};

// The library keeps only an opaque pointer, so the mutex lives on the heap until destroyMutex. On
// failure the handle is left unset and -1 is returned.
int createMutex(const char*, void** lock, const char*) {
  auto* mutex = new pthread_mutex_t;
  if (pthread_mutex_init(mutex, nullptr) != 0) {
    delete mutex;
    return -1;
  }
  *lock = mutex;
  return 0;
}
void destroyMutex(void* lock, const char*) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(lock));
  delete static_cast<pthread_mutex_t*>(lock);
}
// Type 1 locks and any other value unlocks; the pthread result, 0 on success, goes back to the
// library.
int lockMutex(void* lock, int type, const char*) {
  auto* mutex = static_cast<pthread_mutex_t*>(lock);
  return type == 1 ? pthread_mutex_lock(mutex) : pthread_mutex_unlock(mutex);
}
// The key has no destructor, so pthreads does not free a thread's value when that thread ends.
int createTls(const char*, void** key, const char*) {
  auto* k = new pthread_key_t;
  if (pthread_key_create(k, nullptr) != 0) {
    delete k;
    return -1;
  }
  *key = k;
  return 0;
}
// Clearing the handle makes keyOf fall back to the unnamed key instead of following a deleted
// pointer.
void destroyTls(void** key, const char*) {
  auto* k = static_cast<pthread_key_t*>(*key);
  pthread_key_delete(*k);
  delete k;
  *key = nullptr;
}
// The library reads its stack-frame key before it creates it (and never creates it when it was
// first used before these functions were installed): a missing key is this one.
pthread_key_t unnamedKey() {
  // A function-local static is initialised once even when several threads arrive together, so they
  // all share one key.
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, nullptr);
    return k;
  }();
  return key;
}
// Both setTls and getTls resolve their key here, so a value stored under a missing key is found
// again under a missing key.
pthread_key_t keyOf(void* key) { return key ? *static_cast<pthread_key_t*>(key) : unnamedKey(); }
int setTls(void* key, const void* value, const char*) {
  return pthread_setspecific(keyOf(key), value);
}
void* getTls(void* key, const char*) { return pthread_getspecific(keyOf(key)); }

// State shared by all connections of the process. Where both locks are needed, calls is taken
// before contexts, as the SmbConnection constructor does; keep that order to avoid a deadlock.
struct SmbClientSetup {
  bool threadSafe = false;
  SMBCCTX* keeper = nullptr;   // never freed, on purpose (see smbClientSetup)
  std::mutex contexts;         // context set-up touches the library's global settings; no network
  // Recursive because guarded methods call each other: renameNoReplace holds it while lookup takes
  // it again.
  std::recursive_mutex calls;  // held across calls only when threadSafe is false
};

// Runs the set-up once, on first use. The object is never deleted, so connections destroyed late
// in program exit still find their locks.
SmbClientSetup& smbClientSetup() {
  static SmbClientSetup* setup = [] {
    auto* s = new SmbClientSetup;
    using SetFunctions = int (*)(const SmbThreadFunctions*);
    // Static, so the table outlives this lambda if the library keeps its address.
    static const SmbThreadFunctions functions{createMutex, destroyMutex, lockMutex, createTls,
                                              destroyTls,  setTls,       getTls};
    // This has to come before the first smbc_new_context, or the library would already have used
    // its stack-frame key without these functions. A missing symbol or a non-zero result leaves
    // threadSafe false.
    if (auto set = reinterpret_cast<SetFunctions>(smbLibrarySymbol("smb_thread_set_functions")))
      s->threadSafe = set(&functions) == 0;
    // One context that is never freed keeps the library's global state from being torn down and
    // set up again when the last connection closes while another thread opens a new one.
    if (SMBCCTX* keeper = smbc_new_context()) {
      smbc_setDebug(keeper, 0);
      // A null result means the context is unusable. It is freed here and set-up goes on without a
      // keeper.
      if (smbc_init_context(keeper))
        s->keeper = keeper;
      else
        smbc_free_context(keeper, 0);
    }
    if (!s->threadSafe)
      CDL_WARN("smb") << "libsmbclient thread set-up unavailable; SMB calls run one at a time";
    return s;
  }();
  return *setup;
}

// Serialises SMB calls only where the library cannot take calls from several threads at once.
class SmbCallGuard {
 public:
  // Taking a guard also triggers the library set-up. threadSafe does not change after that, so the
  // destructor unlocks exactly when the constructor locked.
  SmbCallGuard() : setup_(smbClientSetup()) {
    if (!setup_.threadSafe) setup_.calls.lock();
  }
  ~SmbCallGuard() {
    if (!setup_.threadSafe) setup_.calls.unlock();
  }
  SmbCallGuard(const SmbCallGuard&) = delete;
  SmbCallGuard& operator=(const SmbCallGuard&) = delete;

 private:
  SmbClientSetup& setup_;
};

// Counts from the steady clock's own epoch: only the difference between two results means
// anything, and changes of the wall clock do not affect it.
qint64 smbMonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Prepares the context without dialling the server; the first operation does that, so a wrong host
// or password shows up there and not here.
SmbConnection::SmbConnection(QString host, SmbCredentials credentials, int timeoutMs, int port)
    : host_(std::move(host)),
      port_(port),
      credentials_(std::move(credentials)),
      timeoutMs_(timeoutMs) {
  const SmbCallGuard lock;
  // Needed even when the library is thread-safe, because context set-up changes settings shared by
  // all contexts.
  const std::lock_guard<std::mutex> setup(smbClientSetup().contexts);
  context_ = smbc_new_context();
  // An errno of 0 would read as success in the message, so ENOMEM takes its place.
  if (!context_) throw SmbError(QStringLiteral("client set-up"), host_, errno ? errno : ENOMEM);
  // The context holds the address of this member, not a copy. That works because the connection
  // cannot be copied and its destructor frees the context before credentials_ is destroyed.
  smbc_setOptionUserData(context_, &credentials_);
  smbc_setFunctionAuthDataWithContext(context_, authenticate);
  // A wrong password must fail, not fall back to an anonymous session.
  smbc_setOptionNoAutoAnonymousLogin(context_, true);
  smbc_setOptionUseKerberos(context_, false);
  smbc_setOptionFallbackAfterKerberos(context_, true);
  smbc_setPort(context_, uint16_t(port_));
  smbc_setTimeout(context_, timeoutMs_);
  if (!smbc_init_context(context_)) {
    // errno is saved first because freeing the context may change it. The destructor does not run
    // when a constructor throws, so the context has to be released here.
    const int error = errno ? errno : EINVAL;
    smbc_free_context(context_, 1);
    context_ = nullptr;
    throw SmbError(QStringLiteral("client set-up"), host_, error);
  }
}

SmbConnection::~SmbConnection() {
  const SmbCallGuard lock;
  // The flag 1 forces the shutdown even with files or server connections open, after which handles
  // from this context must not be used.
  if (context_) smbc_free_context(context_, 1);
}

void SmbConnection::setTimeout(int timeoutMs) {
  const SmbCallGuard lock;
  timeoutMs_ = timeoutMs;
  smbc_setTimeout(context_, timeoutMs);
}

QByteArray SmbConnection::url(const QString& path) const {
  QByteArray out = "smb://" + QUrl::toPercentEncoding(host_, ":[]");
  // The server:port form: libsmbclient dials that port and nothing else.
  if (port_ != kDefaultPort) out += ':' + QByteArray::number(port_);
  for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    out += '/';
    out += QUrl::toPercentEncoding(segment);
  }
  out += '/';
  return out;
}

QByteArray SmbConnection::fileUrl(const QString& path) const {
  QByteArray address = url(path);
  address.chop(1);  // a file, not a folder
  return address;
}

void SmbConnection::touched() { lastActivityMs_ = smbMonotonicMs(); }

// Throws in every case. closed_ is never reset, so after a connection loss the owner needs a new
// SmbConnection.
void SmbConnection::fail(const QString& operation, const QString& path, int error) {
  SmbError failure(operation, path, error ? error : EIO);
  if (failure.isConnectionLoss()) closed_ = true;
  throw failure;
}

QList<SmbShare> SmbConnection::listShares() {
  const SmbCallGuard lock;
  // Opening the server root makes libsmbclient enumerate the shares as directory entries.
  const QByteArray address = url(QStringLiteral("/"));
  SMBCFILE* dir = smbc_getFunctionOpendir(context_)(context_, address.constData());
  if (!dir) fail(QStringLiteral("share list"), QStringLiteral("/"), errno);
  QList<SmbShare> shares;
  while (const smbc_dirent* entry = smbc_getFunctionReaddir(context_)(context_, dir)) {
    if (entry->smbc_type != SMBC_FILE_SHARE) continue;  // IPC$, printers
    const QString name = QString::fromUtf8(static_cast<const char*>(entry->name));
    shares.append(SmbShare{name, QLatin1Char('/') + name});
  }
  smbc_getFunctionClosedir(context_)(context_, dir);
  touched();
  return shares;
}

// A missing path is a normal result with exists false; other failures throw.
SmbFileInfo SmbConnection::lookup(const QString& path) {
  const SmbCallGuard lock;
  SmbFileInfo info;
  info.path = path;
  const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // "/media/films/" gives "films"; the server root has no segment and is named "/".
  info.name = segments.isEmpty() ? QStringLiteral("/") : segments.last();
  struct stat st {};
  const QByteArray address = url(path);
  if (smbc_getFunctionStat(context_)(context_, address.constData(), &st) != 0) {
    const int error = errno;
    // libsmbclient reports a share that does not exist as ENODEV, so it counts as missing too. The
    // server did answer, hence touched().
    if (error == ENOENT || error == ENOTDIR || error == ENODEV) {
      touched();
      return info;
    }
    fail(QStringLiteral("lookup"), path, error);
  }
  touched();
  info.exists = true;
  info.directory = S_ISDIR(st.st_mode);
  info.size = info.directory ? 0 : qint64(st.st_size);
  return info;
}

// Names, attributes and sizes arrive together, which saves a stat for each child. Entries such as
// "." and ".." are passed on, and the caller has to filter them.
QList<SmbFileInfo> SmbConnection::listDirectory(const QString& path) {
  const SmbCallGuard lock;
  const QByteArray address = url(path);
  SMBCFILE* dir = smbc_getFunctionOpendir(context_)(context_, address.constData());
  if (!dir) fail(QStringLiteral("list"), path, errno);
  QList<SmbFileInfo> children;
  // Both "/media" and "/media/" give the prefix "/media/", so a child "a" gets the path
  // "/media/a".
  const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
  struct stat st {};
  while (const libsmb_file_info* entry =
             smbc_getFunctionReaddirPlus2(context_)(context_, dir, &st)) {
    SmbFileInfo child;
    child.name = QString::fromUtf8(static_cast<const char*>(entry->name));
    child.path = prefix + child.name;
    child.exists = true;
    // The 0x10 bit marks a folder: attrs 0x11 leaves 0x10 and is a folder, attrs 0x20 leaves 0 and
    // is a file.
    child.directory = (entry->attrs & 0x10) != 0;
    child.size = child.directory ? 0 : qint64(entry->size);
    children.append(std::move(child));
  }
  smbc_getFunctionClosedir(context_)(context_, dir);
  touched();
  return children;
}

void SmbConnection::read(const QString& path, const std::function<void(const QByteArray&)>& sink) {
  const QByteArray address = fileUrl(path);
  SMBCFILE* file = nullptr;
  {
    const SmbCallGuard lock;
    file = smbc_getFunctionOpen(context_)(context_, address.constData(), O_RDONLY, 0);
    if (!file) fail(QStringLiteral("open"), path, errno);
  }
  // Closes the file on each way out: end of file, a failed read or a sink that throws. On a failed
  // read the loop's guard is released before this one is taken.
  struct Closer {
    SMBCCTX* context;
    SMBCFILE* file;
    ~Closer() {
      const SmbCallGuard lock;
      smbc_getFunctionClose(context)(context, file);
    }
  } closer{context_, file};
  // One buffer serves all reads and the sink gets a copy of each chunk, so it may keep it. If
  // reads fill the buffer, a 150 KiB file arrives as 64, 64 and 22 KiB.
  QByteArray buffer(64 * 1024, Qt::Uninitialized);
  for (;;) {
    ssize_t n = 0;
    {
      // The sink runs outside the lock so a slow consumer does not hold up other connections.
      const SmbCallGuard lock;
      n = smbc_getFunctionRead(context_)(context_, file, buffer.data(), size_t(buffer.size()));
      if (n < 0) fail(QStringLiteral("read"), path, errno);
    }
    touched();
    // A read of 0 bytes is the end of the file; for an empty file the sink is never called.
    if (n == 0) return;
    sink(QByteArray(buffer.constData(), n));
  }
}

// The mode 0644 matters only when flags contain O_CREAT. The returned file keeps a plain pointer
// to this connection.
std::unique_ptr<SmbFile> SmbConnection::open(const QString& path, int flags) {
  const SmbCallGuard lock;
  const QByteArray address = fileUrl(path);
  SMBCFILE* file = smbc_getFunctionOpen(context_)(context_, address.constData(), flags, 0644);
  if (!file) fail(QStringLiteral("open"), path, errno);
  touched();
  return std::unique_ptr<SmbFile>(new SmbFile(this, file, path));
}

// Creates one level only: a missing parent or an existing folder throws SmbError.
void SmbConnection::makeDirectory(const QString& path) {
  const SmbCallGuard lock;
  const QByteArray address = url(path);
  if (smbc_getFunctionMkdir(context_)(context_, address.constData(), 0755) != 0) {
    fail(QStringLiteral("mkdir"), path, errno);
  }
  touched();
}

void SmbConnection::remove(const QString& path) {
  const SmbCallGuard lock;
  const QByteArray address = fileUrl(path);
  if (smbc_getFunctionUnlink(context_)(context_, address.constData()) != 0)
    fail(QStringLiteral("unlink"), path, errno);
  touched();
}

void SmbConnection::renameNoReplace(const QString& from, const QString& to) {
  const SmbCallGuard lock;
  // Thrown directly and not through fail(), since the refusal is decided here and says nothing
  // about the connection.
  if (lookup(to).exists) throw SmbError(QStringLiteral("rename"), to, EEXIST);
  const QByteArray source = fileUrl(from);
  const QByteArray target = fileUrl(to);
  if (smbc_getFunctionRename(context_)(context_, source.constData(), context_,
                                       target.constData()) != 0) {
    fail(QStringLiteral("rename"), from, errno);
  }
  touched();
}

// An error is only logged here. A writer that must know whether its data arrived has to call
// close() itself first.
SmbFile::~SmbFile() {
  try {
    close();
  } catch (...) {  // a destructor: nothing may escape it
    CDL_DEBUG("smb") << "Closing an SMB file failed:" << currentExceptionText();
  }
}

void SmbFile::close() {
  if (!file_) return;
  const SmbCallGuard lock;
  SMBCCTX* context = connection_->context_;
  // The handle is cleared before the call, so a close that fails is not repeated by the destructor
  // and a second close() does nothing.
  auto* file = static_cast<SMBCFILE*>(std::exchange(file_, nullptr));
  if (smbc_getFunctionClose(context)(context, file) != 0)
    connection_->fail(QStringLiteral("close"), path_, errno);
}

void SmbFile::seek(qint64 offset) {
  const SmbCallGuard lock;
  SMBCCTX* context = connection_->context_;
  if (smbc_getFunctionLseek(context)(context, static_cast<SMBCFILE*>(file_), off_t(offset),
                                     SEEK_SET) < 0) {
    connection_->fail(QStringLiteral("seek"), path_, errno);
  }
}

// Makes a single library call, so a result shorter than max does not prove the end of the file;
// only an empty one does, given max above 0. A negative max is taken as 0.
QByteArray SmbFile::read(qint64 max) {
  const SmbCallGuard lock;
  SMBCCTX* context = connection_->context_;
  QByteArray buffer(qsizetype(std::max<qint64>(max, 0)), Qt::Uninitialized);
  const ssize_t n = smbc_getFunctionRead(context)(context, static_cast<SMBCFILE*>(file_),
                                                  buffer.data(), size_t(buffer.size()));
  if (n < 0) connection_->fail(QStringLiteral("read"), path_, errno);
  connection_->touched();
  // Drops the uninitialised tail: with max 100 and 30 bytes received, 30 remain.
  buffer.truncate(qsizetype(n));
  return buffer;
}

// The library may take less than it was offered: of 100 bytes it may accept 60, and the next turn
// sends the other 40. The guard is taken anew each turn so other connections can get in between.
void SmbFile::write(const char* data, qint64 size) {
  while (size > 0) {
    ssize_t n = 0;
    {
      const SmbCallGuard lock;
      SMBCCTX* context = connection_->context_;
      n = smbc_getFunctionWrite(context)(context, static_cast<SMBCFILE*>(file_), data,
                                         size_t(size));
      // Accepting 0 bytes counts as EIO; otherwise the loop would repeat without progress.
      if (n <= 0) connection_->fail(QStringLiteral("write"), path_, n < 0 ? errno : EIO);
    }
    connection_->touched();
    data += n;
    size -= n;
  }
}

// The caller owns the raw handle and must pass it to closeFile, since no destructor does it.
SMBCFILE* SmbConnection::openForReading(const QString& path) {
  QByteArray address = url(path);
  address.chop(1);  // a file, not a folder
  const SmbCallGuard lock;
  SMBCFILE* file = smbc_getFunctionOpen(context_)(context_, address.constData(), O_RDONLY, 0);
  if (!file) fail(QStringLiteral("open"), path, errno);
  touched();
  return file;
}

qint64 SmbConnection::readAt(SMBCFILE* file, const QString& path, qint64 offset, char* out,
                             qint64 length) {
  // Held across seek and reads, so that in the locked mode no other thread's call comes between
  // them.
  const SmbCallGuard lock;
  if (smbc_getFunctionLseek(context_)(context_, file, off_t(offset), SEEK_SET) < 0)
    fail(QStringLiteral("seek"), path, errno);
  qint64 done = 0;
  // Short reads are continued until length is reached or the file ends. With offset 900 in a
  // 1000-byte file and length 256, the result is 100.
  while (done < length) {
    const ssize_t n =
        smbc_getFunctionRead(context_)(context_, file, out + done, size_t(length - done));
    if (n < 0) fail(QStringLiteral("read"), path, errno);
    if (n == 0) break;
    done += n;
  }
  touched();
  return done;
}

// The result is ignored: a handle opened for reading has no unsaved data to lose.
void SmbConnection::closeFile(SMBCFILE* file) {
  const SmbCallGuard lock;
  smbc_getFunctionClose(context_)(context_, file);
}

// Only the share is asked for: "/media/films/a" stats "/media", and "/" stats "/IPC$". A lost
// server sets closed() through fail().
void SmbConnection::probe(const QString& path) {
  const SmbCallGuard lock;
  const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  const QString share = segments.isEmpty() ? QStringLiteral("IPC$") : segments.first();
  struct stat st {};
  const QByteArray address = url(QLatin1Char('/') + share);
  if (smbc_getFunctionStat(context_)(context_, address.constData(), &st) != 0) {
    fail(QStringLiteral("probe"), QLatin1Char('/') + share, errno);
  }
  touched();
}

}  // namespace cdl::sources
