/*
 * Supplies the checks, names and byte streams used to write a new file to a source. Names and
 * folders are validated as text and failures leave as PluginException with a localised message.
 * For a local file, RemoteWriteFiles opens a LocalFileByteStream and passes it with its length to
 * the kind's writeNewStream. CheckedWriteStream wraps an input and compares the bytes that really
 * arrive with the announced length.
 */
#include "data/sources/common/source_writes.h"

#include <QRandomGenerator>

#include "core/l10n/text_table.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"

namespace cdl::sources {
namespace {

constexpr auto kWriteTexts = makeTextTable<WriteText>({
    {WriteText::InvalidName, "Invalid destination filename.", "目标文件名无效。", "目標檔名無效。"},
    {WriteText::FolderNotRelative, "Folder must be relative to the source root.",
     "文件夹必须是相对于媒体源根目录的路径。", "資料夾必須是相對於媒體來源根目錄的路徑。"},
    {WriteText::Cancelled, "Transfer cancelled.", "传输已取消。", "傳輸已取消。"},
    {WriteText::LargerThanExpected, "File is larger than expected.", "文件比预期的大。",
     "檔案比預期的大。"},
    {WriteText::Incomplete, "File transfer was incomplete.", "文件传输不完整。",
     "檔案傳輸不完整。"},
    {WriteText::TooManySameName, "Too many files with the same name.", "同名文件过多。",
     "同名檔案過多。"},
    {WriteText::PartialChanged, "Partial destination changed.", "目标位置的部分文件已被更改。",
     "目標位置的部分檔案已被變更。"},
    {WriteText::NotADirectory, "Destination is not a directory.", "目标不是文件夹。",
     "目標不是資料夾。"},
    {WriteText::SelectSmbShare, "Select an SMB share first.", "请先选择一个 SMB 共享。",
     "請先選擇一個 SMB 共用。"},
    {WriteText::ConfigureSmbShare, "Configure a target SMB share.", "请配置目标 SMB 共享。",
     "請設定目標 SMB 共用。"},
    {WriteText::SmbFolderIsFile, "Target folder is a file.", "目标文件夹是一个文件。",
     "目標資料夾是一個檔案。"},
    {WriteText::SmbTooManySameName,
     "Too many files with the same name. Tidy up the Cinderlux folder first.",
     "同名文件过多。请先整理 Cinderlux 文件夹。", "同名檔案過多。請先整理 Cinderlux 資料夾。"},
    {WriteText::SmbTempConflict, "Temporary file name conflict. Please try again.",
     "临时文件名冲突，请重试。", "暫存檔名衝突，請重試。"},
    {WriteText::SmbUploadIncomplete, "The upload was incomplete; the temporary file was discarded.",
     "上传不完整，已丢弃临时文件。", "上傳不完整，已捨棄暫存檔。"},
    {WriteText::SmbWriteFailed,
     "Writing to SMB failed. Make sure the account can write to this share.",
     "写入 SMB 失败。请确认该账户可以写入此共享。", "寫入 SMB 失敗。請確認該帳戶可以寫入此共用。"},
});
static_assert(kWriteTexts.covers(WriteText::SmbWriteFailed));

// Covers codes 0 to 31: a tab (9) is refused, a space (32) is not.
bool isControl(QChar c) { return c.unicode() < 32; }

// Unicode white space and the byte order mark.
bool isBlank(QChar c) { return c.isSpace() || c.unicode() == 0xFEFF; }

}  // namespace

QString writeText(WriteText text) { return kWriteTexts.text(text); }

PluginException writeError(ErrorCode code, WriteText text, bool retryable) {
  return PluginException(code, writeText(text), retryable);
}

// A null token means the write cannot be cancelled, and the check passes.
void checkWriteCancelled(const std::shared_ptr<SourceWriteCancellation>& cancellation) {
  if (cancellation && cancellation->cancelled())
    throw writeError(ErrorCode::cancelled, WriteText::Cancelled);
}

void validateWriteName(const QString& name) {
  static const QString kForbidden = QStringLiteral("/\\:*?\"<>|");
  // The emptiness test must come first, since front() and back() need at least one character.
  bool ok = !name.isEmpty() && name.size() <= kMaxWriteNameLength &&
            !name.startsWith(QLatin1Char('.')) && !isBlank(name.front()) && !isBlank(name.back());
  for (qsizetype i = 0; ok && i < name.size(); ++i) {
    if (isControl(name[i]) || kForbidden.contains(name[i])) ok = false;
  }
  if (!ok) throw writeError(ErrorCode::invalidInput, WriteText::InvalidName);
}

QString writeFolder(const QString& base, const std::optional<QString>& folder) {
  // No folder and an empty folder differ: the first selects the default folder, the second ends up
  // as base itself.
  const QString text = folder ? *folder : QString::fromLatin1(kDefaultWriteFolder);
  if (text.startsWith(QLatin1Char('/')) || text.contains(QLatin1Char('\\'))) {
    throw writeError(ErrorCode::invalidInput, WriteText::FolderNotRelative);
  }
  QStringList kept;
  for (const QString& segment : text.split(QLatin1Char('/'))) {
    if (segment == QLatin1String(".") || segment == QLatin1String("..") ||
        std::any_of(segment.begin(), segment.end(), isControl)) {
      throw writeError(ErrorCode::invalidInput, WriteText::FolderNotRelative);
    }
    // Doubled and trailing slashes vanish here: base "/dav" with "a//b/" gives "/dav/a/b".
    if (!segment.isEmpty()) kept << segment;
  }
  if (kept.isEmpty()) return base;
  // A base of "/" is dropped so that the result is "/a" and not "//a".
  const QString prefix = base == QLatin1String("/") ? QString() : base;
  return prefix + QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

QString numberedWriteName(const QString& name, int n) {
  if (n <= 1) return name;
  const QString number = QStringLiteral(" (%1)").arg(n);
  // The last dot decides: "film.tar.gz" with 2 becomes "film.tar (2).gz". A dot at index 0, or
  // none (-1), puts the number at the end.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot >= 1) return name.left(dot) + number + name.mid(dot);
  return name + number;
}

// bounded(16) yields 0 to 15, one hexadecimal digit or 4 random bits per draw, so the default 24
// digits carry 96 bits.
QString writeToken(int digits) {
  static const char kHex[] = "0123456789abcdef";
  QString token;
  token.reserve(digits);
  for (int i = 0; i < digits; ++i)
    token.append(QLatin1Char(kHex[QRandomGenerator::system()->bounded(16)]));
  return token;
}

QString writeTempName(int digits) {
  return QString::fromLatin1(kWriteTempPrefix) + writeToken(digits) +
         QString::fromLatin1(kWriteTempSuffix);
}

// The division rounds down: 5.5 MiB gives 35 s. A negative length counts as 0 and gives 30 s.
std::chrono::seconds writeTimeLimit(qint64 length) {
  return std::chrono::seconds(30 + std::max<qint64>(length, 0) / (1024 * 1024));
}

// ---------------------------------------------------------------------------------------------

CheckedWriteStream::CheckedWriteStream(std::shared_ptr<SourceByteStream> input, qint64 length,
                                       std::shared_ptr<SourceWriteCancellation> cancellation)
    : input_(std::move(input)), length_(length), cancellation_(std::move(cancellation)) {}

// Returns one non-empty chunk per call, or nullopt at the end. started_ is set before the
// cancellation check, so started() is true even if that check throws.
QCoro::Task<std::optional<QByteArray>> CheckedWriteStream::next() {
  if (finished_) co_return std::nullopt;
  started_ = true;
  checkWriteCancelled(cancellation_);
  // Keep the input alive across the wait even if this guard is dropped meanwhile.
  auto input = input_;
  for (;;) {
    auto reading = input->next();
    std::optional<QByteArray> chunk = co_await std::move(reading);
    // The token may have been set during the wait, so it is checked again before the chunk or the
    // end is accepted.
    checkWriteCancelled(cancellation_);
    if (!chunk) {
      // Set before the throw, so a further call returns nullopt instead of reading the ended input
      // again.
      finished_ = true;
      if (total_ != length_) throw writeError(ErrorCode::lengthMismatch, WriteText::Incomplete);
      co_return std::nullopt;
    }
    // An empty chunk is not the end; only nullopt is.
    if (chunk->isEmpty()) continue;
    total_ += chunk->size();
    // With length 10 and two chunks of 6, the second brings the total to 12: it is withheld and
    // the input cancelled, though consumed() reports 12.
    if (total_ > length_) {
      finished_ = true;
      input->cancel();
      throw writeError(ErrorCode::lengthMismatch, WriteText::LargerThanExpected);
    }
    co_return chunk;
  }
}

void CheckedWriteStream::cancel() {
  // Later calls to next() return nullopt without comparing lengths, so the end of a cancelled
  // stream does not prove that the file is complete.
  finished_ = true;
  if (input_) input_->cancel();
}

std::shared_ptr<CheckedWriteStream> checkedWriteStream(
    std::shared_ptr<SourceByteStream> input, qint64 length,
    std::shared_ptr<SourceWriteCancellation> cancellation) {
  return std::make_shared<CheckedWriteStream>(std::move(input), length, std::move(cancellation));
}

// ---------------------------------------------------------------------------------------------

LocalFileByteStream::LocalFileByteStream(const QString& path) : file_(path) {
  if (!file_.open(QIODevice::ReadOnly)) {
    throw PluginException(ErrorCode::notFound, fileText(FileText::DoesNotExist), false);
  }
  // The size at opening. It is not refreshed, while next() reads to the actual end of the file.
  length_ = file_.size();
}

QCoro::Task<std::optional<QByteArray>> LocalFileByteStream::next() {
  // A closed file is the end mark, whether the end, an error or cancel() closed it.
  if (!file_.isOpen()) co_return std::nullopt;
  QByteArray chunk = file_.read(kChunkBytes);
  // Must precede the empty test: a failed read also returns no bytes and would otherwise pass for
  // a normal end.
  if (file_.error() != QFileDevice::NoError) {
    file_.close();
    throw PluginException(ErrorCode::notFound, fileText(FileText::DoesNotExist), false);
  }
  if (chunk.isEmpty()) {
    file_.close();
    co_return std::nullopt;
  }
  co_return chunk;
}

void LocalFileByteStream::cancel() { file_.close(); }

// ---------------------------------------------------------------------------------------------

QCoro::Task<SourceEntry> RemoteWriteFiles::writeNewFile(
    ResourceRef target, QString fileName, QString localFile, CallContext context,
    std::optional<QString> folder, std::shared_ptr<SourceWriteCancellation> cancellation) {
  // Checked before the local file is opened, so a refused target causes no file access.
  checkOwnership(writeInstanceId_, target, context);
  auto stream = std::make_shared<LocalFileByteStream>(localFile);
  const qint64 length = stream->length();
  auto writing = writeNewStream(stream, length, std::move(fileName), std::move(context),
                                std::move(cancellation), std::move(folder));
  co_return co_await std::move(writing);
}

}  // namespace cdl::sources
