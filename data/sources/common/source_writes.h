#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QFile>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "core/capabilities/source_capabilities.h"

namespace cdl::sources {

// What every writable source kind shares: the checks of a new file's name and folder, numbered
// names, temporary-name tokens and the guard around the bytes of an upload. A write never replaces
// an existing file.

inline constexpr int kMaxWriteNameLength = 180;  // UTF-16 code units
inline constexpr int kMaxWriteNameNumber = 99;   // the name, then its forms numbered 2 to 99
inline constexpr const char kDefaultWriteFolder[] = "Cinderlux/Downloads";
inline constexpr const char kWriteTempPrefix[] = ".cinderlux-";
inline constexpr const char kWriteTempSuffix[] = ".part";

// User texts of writes, in the current language.
enum class WriteText {
  InvalidName,          // "Invalid destination filename."
  FolderNotRelative,    // "Folder must be relative to the source root."
  Cancelled,            // "Transfer cancelled."
  LargerThanExpected,   // "File is larger than expected."
  Incomplete,           // "File transfer was incomplete."
  TooManySameName,      // "Too many files with the same name."
  PartialChanged,       // "Partial destination changed."
  NotADirectory,        // "Destination is not a directory."
  SelectSmbShare,       // "Select an SMB share first."
  ConfigureSmbShare,    // "Configure a target SMB share."
  SmbFolderIsFile,      // "Target folder is a file."
  SmbTooManySameName,   // "Too many files with the same name. Tidy up the Cinderlux folder first."
  SmbTempConflict,      // "Temporary file name conflict. Please try again."
  SmbUploadIncomplete,  // "The upload was incomplete; the temporary file was discarded."
  SmbWriteFailed,       // "Writing to SMB failed. Make sure the account can write to this share."
};
QString writeText(WriteText text);
PluginException writeError(ErrorCode code, WriteText text, bool retryable = false);

// cancelled "Transfer cancelled." once the token (if any) is set.
void checkWriteCancelled(const std::shared_ptr<SourceWriteCancellation>& cancellation);

// Refuses, with invalidInput "Invalid destination filename.", a name that is empty or longer than
// 180 code units, holds / \ : * ? " < > | or a control character, begins with "." or has white
// space (or a byte order mark) at either end.
void validateWriteName(const QString& name);

// The absolute target folder: base joined with the non-empty segments of folder
// ("Cinderlux/Downloads" when none is given). A folder that begins with "/", holds "\" or has a "."
// / ".." segment or a control character fails with invalidInput "Folder must be relative to the
// source root.".
QString writeFolder(const QString& base, const std::optional<QString>& folder);

// n = 1: the name itself; n >= 2: " (n)" before the last "." (not a leading one), else at the end.
QString numberedWriteName(const QString& name, int n);

// Lower-case hexadecimal digits, each drawn on its own from the system's secure random source.
QString writeToken(int digits = 24);
// ".cinderlux-" + writeToken(digits) + ".part"
QString writeTempName(int digits);

// How long a caller waits for a copied file: 30 s plus 1 s per whole MiB.
std::chrono::seconds writeTimeLimit(qint64 length);

// Passes the input through while checking it: cancellation before the first chunk, before every
// chunk and at the end; more bytes than announced fail at once with lengthMismatch "File is larger
// than expected." (the chunk is not passed on), fewer at the end with "File transfer was
// incomplete.".
class CheckedWriteStream : public SourceByteStream {
 public:
  CheckedWriteStream(std::shared_ptr<SourceByteStream> input, qint64 length,
                     std::shared_ptr<SourceWriteCancellation> cancellation);

  QCoro::Task<std::optional<QByteArray>> next() override;
  void cancel() override;

  // Bytes taken from the input so far: a write that took any cannot be replayed from this stream.
  qint64 consumed() const { return total_; }
  bool started() const { return started_; }

 private:
  std::shared_ptr<SourceByteStream> input_;
  qint64 length_;
  std::shared_ptr<SourceWriteCancellation> cancellation_;
  qint64 total_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

std::shared_ptr<CheckedWriteStream> checkedWriteStream(
    std::shared_ptr<SourceByteStream> input, qint64 length,
    std::shared_ptr<SourceWriteCancellation> cancellation);

// The bytes of a local file from its start, in chunks.
class LocalFileByteStream : public SourceByteStream {
 public:
  static constexpr qint64 kChunkBytes = 256 * 1024;

  // Opens the file; a missing or unreadable one fails with notFound "The file or folder does not
  // exist.".
  explicit LocalFileByteStream(const QString& path);
  qint64 length() const { return length_; }

  QCoro::Task<std::optional<QByteArray>> next() override;
  void cancel() override;

 private:
  QFile file_;
  qint64 length_ = 0;
};

// The writable layer of the network kinds (WebDAV, SFTP): writeNewFile checks ownership and hands
// the local file's bytes to the kind's writeNewStream. The target's path is not used.
class RemoteWriteFiles : public SourceWriteCapability {
 public:
  explicit RemoteWriteFiles(QString instanceId) : writeInstanceId_(std::move(instanceId)) {}

  QCoro::Task<SourceEntry> writeNewFile(
      ResourceRef target, QString fileName, QString localFile, CallContext context,
      std::optional<QString> folder = std::nullopt,
      std::shared_ptr<SourceWriteCancellation> cancellation = nullptr) override;

 private:
  QString writeInstanceId_;
};

}  // namespace cdl::sources
