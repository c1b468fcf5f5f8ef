/*
 * Converts GameCube/Wii ADPCM and NMF telephony recordings into temporary files in other
 * containers, builds a WAV header for VOX data and finds where the Ogg data of a MOGG file begins.
 * Each prepareSync() reads its source through Input, writes to an Output in a fresh private
 * directory and ends with commit(), which hands that directory to a ConvertedAudioFile. A throw
 * before commit() makes Output remove the directory; after it, nothing is deleted until the holder
 * calls close() or removeNow(). The prepare() coroutines run the same code on the thread pool
 * through offThread().
 */
#include "packages/media_inputs/game_audio.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>
#include <stdexcept>
#include <vector>

#include "packages/media_inputs/off_thread.h"
#include "packages/playback/media_input_error.h"

namespace cdl::media {

using playback::MediaFormatError;

// The job gets its own copy of the path, so on the pool thread it never refers to this object.
// removeNow() does the same deletion on the calling thread.
QCoro::Task<void> ConvertedAudioFile::close() {
  const QString dir = directory_;
  auto work = [dir] { QDir(dir).removeRecursively(); };
  co_await offThread(work);
}

void ConvertedAudioFile::removeNow() { QDir(directory_).removeRecursively(); }

// Every 16 nibbles form a frame with 2 header nibbles and 14 samples. A partial frame starts with
// the same 2 header nibbles, and the max() keeps a tail of 0 or 1 nibbles from counting as
// negative: 20 nibbles give 14 + 2 = 16 samples, 17 give 14.
qint64 nibbleSamples(qint64 nibbles) {
  return (nibbles / 16) * 14 + std::max<qint64>(0, (nibbles % 16) - 2);
}

namespace {

[[noreturn]] void fail(const char* message) {
  throw MediaFormatError(QString::fromLatin1(message));
}

void putU32(QByteArray& b, qsizetype at, quint32 v) { qToLittleEndian(v, b.data() + at); }
void putU16(QByteArray& b, qsizetype at, quint16 v) { qToLittleEndian(v, b.data() + at); }

// The output directory and file; removed again unless commit() is called.
struct Output {
  // Declared before `file` so that it is destroyed after it: the file is closed before its
  // directory is removed.
  QTemporaryDir dir;
  QFile file;
  bool committed = false;

  Output(const char* prefix, const char* name) : dir(QDir::tempPath() + "/" + prefix + "XXXXXX") {
    if (!dir.isValid()) throw std::runtime_error("Could not create a temporary directory");
    file.setFileName(dir.path() + "/" + name);
    if (!file.open(QIODevice::WriteOnly))
      throw std::runtime_error("Could not create the converted file");
  }
  // Flushes after each write so that a full disk shows up here as an exception, not unnoticed when
  // the file is closed.
  void write(const QByteArray& bytes) {
    if (file.write(bytes) != bytes.size() || !file.flush())
      throw std::runtime_error("Could not write the converted file");
  }
  std::unique_ptr<ConvertedAudioFile> commit() {
    file.close();
    dir.setAutoRemove(false);
    return std::make_unique<ConvertedAudioFile>(dir.path(), file.fileName());
  }
};

struct Input {
  QFile file;
  qint64 length = 0;
  explicit Input(const QString& path) : file(path) {
    if (!file.open(QIODevice::ReadOnly))
      throw std::runtime_error(("Could not open " + path).toStdString());
    length = file.size();
  }
  // Returns exactly `count` bytes or throws with `truncated` as the message, so callers can index
  // the result without checking its size.
  QByteArray read(qint64 pos, qint64 count, const char* truncated) {
    if (pos < 0 || count < 0 || pos + count > length) fail(truncated);
    if (!file.seek(pos)) fail(truncated);
    QByteArray b = file.read(count);
    if (b.size() != count) fail(truncated);
    return b;
  }
};

quint32 be32(const QByteArray& b, qsizetype at) {
  return qFromBigEndian<quint32>(b.constData() + at);
}
quint16 be16(const QByteArray& b, qsizetype at) {
  return qFromBigEndian<quint16>(b.constData() + at);
}
quint32 le32(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint32>(b.constData() + at);
}
quint16 le16(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint16>(b.constData() + at);
}

constexpr const char* kTruncated = "Truncated Nintendo audio";
constexpr qint64 kMaxStride = 4 * 1024 * 1024;

// Reads `count` bytes for each channel, the channels lying `stride` bytes apart from `start`, and
// writes them alternating in 8-byte frames. A short last frame is filled up with zeros: 20 bytes
// per channel in stereo give 3 frames and 48 output bytes, the last frame holding 4 real bytes per
// channel.
void writeChannels(Input& in, Output& out, int channels, qint64 start, qint64 stride,
                   qint64 count) {
  // A count above the stride would run into the next channel's data. The upper limit also bounds
  // the memory one block can take, since sizes come from the file.
  if (stride < 1 || stride > kMaxStride || count < 1 || count > stride)
    fail("Invalid Nintendo audio block size");
  std::vector<QByteArray> data;
  for (int c = 0; c < channels; ++c) data.push_back(in.read(start + stride * c, count, kTruncated));
  const qint64 frames = (count + 7) / 8;
  QByteArray block(qsizetype(frames * 8 * channels), '\0');
  qsizetype at = 0;
  for (qint64 k = 0; k < frames; ++k) {
    for (int c = 0; c < channels; ++c) {
      const qint64 from = 8 * k;
      const qint64 n = std::min<qint64>(from + 8, count) - from;
      memcpy(block.data() + at, data[size_t(c)].constData() + from, size_t(n));
      at += 8;
    }
  }
  out.write(block);
}

}  // namespace

// Reads the per-format header fields, checks them, writes the GENH header and then copies the
// audio block by block. An extension other than "hps" or "ymf" is handled as "dsp".
std::unique_ptr<ConvertedAudioFile> GcAudioFile::prepareSync(const QString& path,
                                                             const QString& extensionIn) {
  const QString ext =
      (extensionIn == "hps" || extensionIn == "ymf") ? extensionIn : QString::fromUtf8("dsp");
  Input in(path);
  Output out("cdl-gc-audio-", "audio.genh");
  const QByteArray header = in.read(0, ext == "ymf" ? 384 : 96, kTruncated);
  int channels = 0;
  quint32 rate = 0;
  qint64 samples = 0;
  if (ext == "dsp") {
    channels = be16(header, 0x4A);
    if (channels == 0) channels = 1;
    rate = be32(header, 0x08);
    samples = be32(header, 0x00);
  } else if (ext == "hps") {
    channels = int(be32(header, 0x0C));
    rate = be32(header, 0x08);
    // The value at 0x18 is the index of the last nibble, so the count is one more: 31 means 32
    // nibbles, or 28 samples.
    samples = nibbleSamples(qint64(be32(header, 0x18)) + 1);
  } else {
    channels = 2;
    rate = be32(header, 0xA8);
    samples = be32(header, 0xDC);
  }
  // Must come before the loops over channels, which rely on 1 or 2. An HPS count with its top bit
  // set turns negative in the int and is refused here too.
  if (channels < 1 || channels > 2 || rate < 1000 || rate > 192000)
    fail("Unsupported Nintendo audio parameters");
  if (samples < 1) fail("Empty Nintendo audio");

  std::vector<QByteArray> coefficients;
  for (int c = 0; c < channels; ++c) {
    if (ext == "ymf") {
      coefficients.push_back(in.read(0xAE + c * 0x60, 32, kTruncated));
      continue;
    }
    // DSP has one 0x60-byte header per channel from the start of the file; HPS has 0x38-byte
    // channel entries after its first 0x10 bytes.
    const qint64 at = ext == "dsp" ? c * 0x60 : 0x10 + c * 0x38;
    const QByteArray ch = in.read(at, ext == "dsp" ? 96 : 56, kTruncated);
    const qsizetype hist = ext == "dsp" ? 0x40 : 0x34;
    // The GENH header written below carries no decoder history, so a stream that starts from
    // anything but zero could not be represented.
    if (be16(ch, hist) != 0 || be16(ch, hist + 2) != 0)
      fail("Nintendo audio with nonzero initial history is not supported");
    if (ext == "dsp" && be16(ch, 0x0E) != 0) fail("DSP is not GC-ADPCM");
    coefficients.push_back(ch.mid(ext == "dsp" ? 0x1C : 0x10, 32));
  }
  // The explicit length of 8 keeps the closing NUL of the signature in the comparison.
  if (ext == "hps" && header.left(8) != QByteArray(" HALPST\0", 8))
    fail("Missing HALPST signature");
  if (ext == "ymf" &&
      (be32(header, 0) != 0x180 || be32(header, 8) != 3 || be32(header, 0x0C) != 0xCCCCCCCC)) {
    fail("Not an audio Yuke YMF file");
  }
  qint64 nibbles = 0;
  if (ext == "dsp") {
    nibbles = be32(header, 0x04);
    if (samples != nibbleSamples(nibbles)) fail("DSP sample count does not match nibble count");
  } else if (ext == "ymf") {
    // The inverse of nibbleSamples(): a partial frame costs 2 header nibbles on top of its
    // samples. 30 samples leave r = 2 and give 32 + 4 = 36 nibbles, which nibbleSamples() turns
    // back into 30.
    const qint64 r = samples % 14;
    nibbles = (samples / 14) * 16 + (r == 0 ? 0 : r + 2);
  }

  const int H = 64 + 32 * channels;
  QByteArray genh(H, '\0');
  memcpy(genh.data(), "GENH", 4);
  putU32(genh, 4, quint32(channels));
  // Matches the 8-byte frames in which writeChannels() alternates the channels; the two have to
  // change together.
  putU32(genh, 8, 8);
  putU32(genh, 12, rate);
  putU32(genh, 16, 0xFFFFFFFF);
  putU32(genh, 20, quint32(samples));
  putU32(genh, 24, 12);
  // The audio follows the header directly, so it starts at H: 96 for mono, 128 for stereo.
  putU32(genh, 28, quint32(H));
  putU32(genh, 32, quint32(H));
  // The offsets of the coefficient tables that the loop below copies in. Mono has no second table,
  // so its entry stays 0.
  putU32(genh, 36, 64);
  putU32(genh, 40, channels == 2 ? 96 : 0);
  for (int c = 0; c < channels; ++c)
    memcpy(genh.data() + 64 + 32 * c, coefficients[size_t(c)].constData(), 32);
  out.write(genh);

  if (ext != "hps") {
    // Bytes per channel, rounded up so that an odd last nibble keeps its byte.
    qint64 bytes = (nibbles + 1) / 2;
    // For mono this is only the size of a copy step, as there is no other channel to skip. All
    // three values are multiples of 8, so zero padding can occur only in the last block.
    const qint64 interleave = ext == "ymf"    ? 131072
                              : channels == 1 ? 65536
                                              : qint64(be16(header, 0x4C)) * 8;
    if (interleave < 1 || interleave > kMaxStride) fail("Invalid DSP interleave");
    qint64 position = ext == "ymf" ? 0x180 : channels * 0x60;
    // The last block may be short, but its channels still lie a full interleave apart. With stereo
    // DSP, 20 bytes per channel and an interleave of 16, the first pass reads 16 bytes at 192 and
    // 208, the second 4 bytes at 224 and 240.
    while (bytes > 0) {
      const qint64 n = std::min(bytes, interleave);
      writeChannels(in, out, channels, position, interleave, n);
      position += channels * interleave;
      bytes -= n;
    }
  } else {
    // The first block follows the channel entries, rounded up to 32 and never before 0x80. Stereo
    // ends at exactly 128; mono ends at 72, rounds to 96 and is raised to 128.
    qint64 block = std::max<qint64>(((0x10 + 0x38 * channels) + 31) / 32 * 32, 0x80);
    QSet<qint64> visited;
    qint64 total = 0;
    while (true) {
      visited.insert(block);
      const QByteArray bh = in.read(block, 12, kTruncated);
      const quint32 size = be32(bh, 0);
      const quint32 lastNibble = be32(bh, 4);
      const qint32 next = qint32(be32(bh, 8));
      if (size % quint32(channels) != 0) fail("Invalid HPS channel sizes");
      // The data begins at the next multiple of 32 after the 12-byte block header and 8 bytes per
      // channel: a stereo block at 128 has its data at 160.
      const qint64 dataStart = (block + 12 + 8 * channels + 31) / 32 * 32;
      // The last nibble index becomes a byte count rounded up: index 30 or 31 gives 16 bytes.
      writeChannels(in, out, channels, dataStart, size / quint32(channels),
                    (qint64(lastNibble) + 2) / 2);
      total += nibbleSamples(qint64(lastNibble) + 1);
      // Read as signed, 0xFFFFFFFF is -1 and ends the chain. A link to a visited block is a loop,
      // so looped audio is written once. Any other link has to lie past the current data, which
      // keeps the walk moving forward and finite.
      if (next == -1 || visited.contains(next)) break;
      if (next < dataStart + qint64(size)) fail("Overlapping HPS blocks");
      block = next;
    }
    if (total != samples) fail("HPS sample count mismatch");
  }
  return out.commit();
}

QCoro::Task<std::unique_ptr<ConvertedAudioFile>> GcAudioFile::prepare(QString path,
                                                                      QString extension) {
  auto work = [path, extension] {
    return std::shared_ptr<ConvertedAudioFile>(prepareSync(path, extension));
  };
  auto file = co_await offThread(work);
  // The shared_ptr lets the result be copied out of the future. Dropping it is harmless, because
  // ConvertedAudioFile has no destructor that deletes the directory the copy now refers to.
  co_return std::make_unique<ConvertedAudioFile>(*file);
}

// Makes two passes: the first walks the packet headers, collecting where the audio lies and its
// total size D, and the second writes the WAV header, which needs D, and copies the audio.
std::unique_ptr<ConvertedAudioFile> NmfAudioFile::prepareSync(const QString& path) {
  Input in(path);
  const qint64 L = in.length;
  std::vector<std::pair<qint64, qint64>> extents;
  std::optional<int> codec;
  std::optional<int> stream;
  qint64 D = 0;
  qint64 q = 0;
  while (true) {
    // Running out of file before a type 7 packet is an error, since only that packet ends the
    // walk.
    if (q + 28 > L) fail("Incomplete or empty NMF packet stream");
    if (extents.size() > 1000000) fail("Too many NMF packets");
    const QByteArray h = in.read(q, 28, "Truncated NMF header");
    const int type = uchar(h[0]);
    const int subtype = le16(h, 1);
    const int streamNo = uchar(h[3]);
    const qint64 payload = le32(h, 20);
    const qint64 params = le32(h, 24);
    if (payload > L - q - 28 || params > payload || params > 65536)
      fail("Invalid NMF packet bounds");
    if (type == 7) break;
    if (type == 4 && subtype == 0) {
      if (stream && *stream != streamNo)
        fail("NMF with multiple audio streams requires stream selection");
      if (params % 22 != 0) fail("Invalid NMF parameters");
      const QByteArray p = in.read(q + 28, params, "Truncated NMF parameters");
      for (qint64 at = 0; at < params; at += 22) {
        if (le16(p, qsizetype(at)) != 10) continue;
        if (le32(p, qsizetype(at + 2)) != 1) fail("Invalid NMF compression parameter");
        const int c = uchar(p[qsizetype(at + 6)]);
        if (codec && *codec != c) fail("NMF codec changes are not supported");
        codec = c;
      }
      // The codec carries over from earlier packets, so only the first audio packet has to name
      // it.
      if (!codec || (*codec != 3 && *codec != 7))
        fail("Only single-stream NMF G.711 A-law/mu-law is supported");
      extents.emplace_back(q + 28 + params, payload - params);
      D += payload - params;
      // Keeps the RIFF size D + pad + 50 within 32 bits: the limit itself gives 4294967294.
      if (D > 4294967244LL) fail("NMF exceeds WAV size limit");
      stream = streamNo;
    }
    q += 28 + payload;
  }
  if (D == 0) fail("Incomplete or empty NMF packet stream");
  Output out("cdl-nmf-audio-", "audio.wav");
  // RIFF chunks have even length. The pad byte counts in the RIFF size but not in the data size: D
  // = 5 gives 56 and 5, in a file of 64 bytes.
  const int pad = D % 2;
  QByteArray h(58, '\0');
  memcpy(h.data(), "RIFF", 4);
  putU32(h, 4, quint32(D + pad + 50));
  memcpy(h.data() + 8, "WAVEfmt ", 8);
  putU32(h, 16, 18);
  // WAV format tag 6 is A-law and 7 is mu-law.
  putU16(h, 20, *codec == 3 ? 6 : 7);
  putU16(h, 22, 1);
  putU32(h, 24, 8000);
  putU32(h, 28, 8000);
  putU16(h, 32, 1);
  putU16(h, 34, 8);
  putU16(h, 36, 0);
  memcpy(h.data() + 38, "fact", 4);
  putU32(h, 42, 4);
  // The sample count equals the byte count, as G.711 mono uses one byte per sample.
  putU32(h, 46, quint32(D));
  memcpy(h.data() + 50, "data", 4);
  putU32(h, 54, quint32(D));
  out.write(h);
  for (const auto& [start, length] : extents) {
    if (!in.file.seek(start)) fail("Truncated NMF audio");
    qint64 left = length;
    while (left > 0) {
      const QByteArray piece = in.file.read(std::min<qint64>(left, 65536));
      // An empty read means the file ended early or failed; without this check the loop would
      // never finish.
      if (piece.isEmpty()) fail("Truncated NMF audio");
      out.write(piece);
      left -= piece.size();
    }
  }
  if (pad) out.write(QByteArray(1, '\0'));
  return out.commit();
}

QCoro::Task<std::unique_ptr<ConvertedAudioFile>> NmfAudioFile::prepare(QString path) {
  auto work = [path] { return std::shared_ptr<ConvertedAudioFile>(prepareSync(path)); };
  auto file = co_await offThread(work);
  co_return std::make_unique<ConvertedAudioFile>(*file);
}

// `length` may be at most 4294967259, or length + 36 no longer fits its 32-bit field.
QByteArray buildVoxWavHeader(qint64 length) {
  QByteArray h(44, '\0');
  memcpy(h.data(), "RIFF", 4);
  putU32(h, 4, quint32(length + 36));
  memcpy(h.data() + 8, "WAVEfmt ", 8);
  putU32(h, 16, 16);
  putU16(h, 20, 0x17);
  putU16(h, 22, 1);
  putU32(h, 24, 8000);
  putU32(h, 28, 4000);
  putU16(h, 32, 1);
  putU16(h, 34, 4);
  memcpy(h.data() + 36, "data", 4);
  putU32(h, 40, quint32(length));
  return h;
}

std::optional<qint64> parseMoggOffset(const QByteArray& head) {
  if (head.size() < 12 || le32(head, 0) != 10) return std::nullopt;
  const qint64 offset = le32(head, 4);
  if (offset < 8) return std::nullopt;
  // The "OggS" mark is checked only when `head` reaches all four of its bytes. Otherwise the
  // offset comes back unchecked and the caller has to look in the file, as detectLocalMoggOffset()
  // does.
  if (head.size() > offset + 3 && head.mid(qsizetype(offset), 4) != "OggS") return std::nullopt;
  return offset;
}

QCoro::Task<std::optional<qint64>> detectLocalMoggOffset(QUrl fileUri) {
  const QString path = fileUri.toLocalFile();
  try {
    auto detect = [path]() -> std::optional<qint64> {
      QFile f(path);
      if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
      const qint64 length = f.size();
      const QByteArray head = f.read(std::min<qint64>(length, 4096));
      const auto offset = parseMoggOffset(head);
      if (!offset || *offset >= length) return std::nullopt;
      // parseMoggOffset() has already seen the mark in this case. With a 4096-byte head that holds
      // for offsets up to 4092; from 4093 on it is read from the file below.
      if (head.size() > *offset + 3) return offset;
      if (!f.seek(*offset) || f.read(4) != "OggS") return std::nullopt;
      return offset;
    };
    const std::optional<qint64> offset = co_await offThread(detect);
    co_return offset;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace cdl::media
