#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace cdl {

// Recognition patterns are written in the ECMAScript dialect: \d, \w and \b are ASCII, \s is
// Unicode white space, "$" is the end of the text only and "." stops at line terminators. PCRE2
// (QRegularExpression) agrees on \d \w \b without Unicode properties, but its \s is then ASCII
// and its "$" also matches before a final newline; ecmaPattern rewrites those.
QString ecmaPattern(QStringView pattern);

enum class EcmaCase { sensitive, insensitive };

// A compiled ECMAScript pattern; positions are UTF-16 code units, like QString's.
QRegularExpression ecmaRegex(QStringView pattern, EcmaCase caseMode = EcmaCase::sensitive);

// One match of an EcmaRegex: the offsets of the whole match and of each group, -1 for a group
// that took no part. It views the subject, which must outlive it.
class EcmaMatch {
 public:
  static constexpr int kMaxGroups = 8;

  bool hasMatch() const { return groups_ > 0; }
  bool hasCaptured(int group) const { return group < groups_ && offsets_[2 * group] >= 0; }
  qsizetype capturedStart(int group = 0) const {
    return group < groups_ ? offsets_[2 * group] : -1;
  }
  qsizetype capturedEnd(int group = 0) const {
    return group < groups_ ? offsets_[2 * group + 1] : -1;
  }
  qsizetype capturedLength(int group = 0) const {
    return hasCaptured(group) ? offsets_[2 * group + 1] - offsets_[2 * group] : 0;
  }
  QStringView capturedView(int group = 0) const {
    return hasCaptured(group) ? subject_.mid(offsets_[2 * group], capturedLength(group))
                              : QStringView();
  }
  QString captured(int group = 0) const { return capturedView(group).toString(); }

 private:
  friend class EcmaRegex;
  QStringView subject_;
  int groups_ = 0;
  std::array<qsizetype, 2 * kMaxGroups> offsets_;  // the first 2 * groups_ are set
};

// The same dialect and results as ecmaRegex, matched through PCRE2 (QRegularExpression's engine)
// with per-thread match buffers, so a match allocates nothing: for patterns run on every name.
class EcmaRegex {
 public:
  explicit EcmaRegex(QStringView pattern, EcmaCase caseMode = EcmaCase::sensitive);
  ~EcmaRegex();
  EcmaRegex(const EcmaRegex&) = delete;
  EcmaRegex& operator=(const EcmaRegex&) = delete;

  // The first match starting at or after `offset`; lookbehinds see the text before it.
  EcmaMatch match(QStringView subject, qsizetype offset = 0) const;
  // A match that starts exactly at `offset`.
  EcmaMatch matchAt(QStringView subject, qsizetype offset) const;

  // Every match from `offset` on, as a global search finds them (after an empty match the next
  // starts a character later). `visit(const EcmaMatch&)` returns false to stop.
  template <typename Visit>
  void forEach(QStringView subject, qsizetype offset, Visit&& visit) const {
    EcmaMatch current = run(subject, offset, 0, true, false);
    while (current.hasMatch()) {
      if (!visit(current)) return;
      current = next(current);
    }
  }

  // The text without its first match, or without every match (String.prototype.replace).
  QString removeFirst(const QString& text) const;
  QString removeAll(QStringView text) const;

 private:
  EcmaMatch run(QStringView subject, qsizetype offset, unsigned options, bool checkUtf,
                bool anchored) const;
  EcmaMatch next(const EcmaMatch& previous) const;
  void* anchoredCode() const;

  QString translated_;
  uint32_t options_ = 0;
  void* code_ = nullptr;  // pcre2_code_16
  bool jit_ = false;
  mutable void* anchored_ = nullptr;  // the same, compiled anchored, on first use
  mutable bool anchoredJit_ = false;
  mutable std::once_flag anchoredOnce_;
};

// Whether the text holds a surrogate: only then can it be invalid UTF-16, which PCRE2 must see
// checked (an unpaired surrogate fails every match, as with QRegularExpression). Four units at a
// time: a lane of `v` is zero where its unit is a surrogate.
inline bool ecmaHasSurrogate(QStringView text) {
  const char16_t* units = text.utf16();
  const qsizetype size = text.size();
  qsizetype i = 0;
  for (; i + 4 <= size; i += 4) {
    std::uint64_t word;
    std::memcpy(&word, units + i, sizeof word);
    const std::uint64_t v = (word & 0xF800F800F800F800ull) ^ 0xD800D800D800D800ull;
    if ((v - 0x0001000100010001ull) & ~v & 0x8000800080008000ull) return true;
  }
  for (; i < size; ++i) {
    if ((units[i] & 0xF800) == 0xD800) return true;
  }
  return false;
}

// ECMAScript's white space and line terminators (what \s and String.prototype.trim see).
inline bool isEcmaSpace(QChar c) {
  const char16_t u = c.unicode();
  if (u < 0x80) return u == u' ' || (u >= u'\t' && u <= u'\r');
  return u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 ||
         u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}
// Trims ECMAScript white space from both ends.
QString ecmaTrimmed(QStringView text);

}  // namespace cdl
