/*
 * Rewrites ECMAScript patterns for PCRE2 and matches them directly, beside a second route that
 * hands the same rewritten text to QRegularExpression. A direct regex is compiled once in its
 * constructor, and an anchored form is added when first needed. First, anchored and repeated
 * matches all go through run, which works in buffers owned by the calling thread and copies the
 * offsets into the returned EcmaMatch. A later match on that thread may therefore overwrite the
 * buffers without touching earlier results.
 */
#include "packages/cinderlux_recognition/ecma_regex.h"

// Must be defined before pcre2.h is included; 16 fits the code units of QString, so offsets need
// no conversion.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <mutex>

namespace cdl {

namespace {

// The members of ECMAScript's \s, for use inside a character class.
constexpr QStringView kEcmaSpaceClassBody =
    u"\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    u"\\x{205F}\\x{3000}\\x{FEFF}";
constexpr QStringView kEcmaDotClass = u"[^\\n\\r\\x{2028}\\x{2029}]";

}  // namespace

// Goes through the pattern once, with inClass as the only state: "a.$" becomes "a", the class
// above, then "\z".
QString ecmaPattern(QStringView pattern) {
  QString out;
  out.reserve(pattern.size() * 2);
  bool inClass = false;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    // An escape is taken as a pair, so the "$" of "\$" or the "]" of "\]" never reaches the tests
    // below. A lone backslash at the end is copied as it is.
    if (c == u'\\' && i + 1 < pattern.size()) {
      const QChar next = pattern[i + 1];
      ++i;
      if (next == u's') {
        // Inside a class only the members are added: a nested "[" would be a literal and the added
        // "]" would end the class early.
        if (inClass) {
          out += kEcmaSpaceClassBody;
        } else {
          out += u'[';
          out += kEcmaSpaceClassBody;
          out += u']';
        }
      } else if (next == u'S' && !inClass) {
        out += QStringLiteral("[^");
        out += kEcmaSpaceClassBody;
        out += u']';
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (inClass) {
      if (c == u']') inClass = false;
      out += c;
      continue;
    }
    if (c == u'[') {
      inClass = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal in PCRE but closes an empty class in
      // ECMAScript; no recognition pattern writes one, so it is passed through as it is.
      continue;
    }
    if (c == u'$') {
      out += QStringLiteral("\\z");
    } else if (c == u'.') {
      out += kEcmaDotClass;
    } else {
      out += c;
    }
  }
  return out;
}

QRegularExpression ecmaRegex(QStringView pattern, EcmaCase caseMode) {
  QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
  if (caseMode == EcmaCase::insensitive) options |= QRegularExpression::CaseInsensitiveOption;
  QRegularExpression regex(ecmaPattern(pattern), options);
  Q_ASSERT_X(regex.isValid(), "ecmaRegex", qPrintable(regex.errorString()));
  return regex;
}

namespace {

// Match buffers of one thread, reused by every match. The JIT stack grows to 512 KiB, as
// QRegularExpression's does once a pattern needs more than the default.
struct MatchScratch {
  pcre2_match_data_16* data = pcre2_match_data_create_16(EcmaMatch::kMaxGroups, nullptr);
  pcre2_match_context_16* context = pcre2_match_context_create_16(nullptr);
  pcre2_jit_stack_16* stack = pcre2_jit_stack_create_16(32 * 1024, 512 * 1024, nullptr);

  // With a null callback PCRE2 takes the last argument as the stack itself.
  MatchScratch() { pcre2_jit_stack_assign_16(context, nullptr, stack); }
  ~MatchScratch() {
    pcre2_jit_stack_free_16(stack);
    pcre2_match_context_free_16(context);
    pcre2_match_data_free_16(data);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
};

MatchScratch& matchScratch() {
  // A JIT stack cannot serve two matches at once, so each thread builds its own at its first
  // match.
  thread_local MatchScratch scratch;
  return scratch;
}

pcre2_code_16* compiled(void* code) { return static_cast<pcre2_code_16*>(code); }

// Compiles one form of the pattern; `jit` tells whether PCRE2's JIT took it.
pcre2_code_16* compilePattern(const QString& translated, uint32_t options, bool* jit) {
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code_16* code = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(translated.utf16()),
                                         translated.size(), options, &error, &errorOffset, nullptr);
  Q_ASSERT_X(code, "EcmaRegex", qPrintable(translated));
  *jit = code && pcre2_jit_compile_16(code, PCRE2_JIT_COMPLETE) == 0;
  return code;
}

}  // namespace

EcmaRegex::EcmaRegex(QStringView pattern, EcmaCase caseMode) : translated_(ecmaPattern(pattern)) {
  // UTF mode makes a surrogate pair one character; without PCRE2_UCP, \d, \w and \b stay ASCII.
  options_ = PCRE2_UTF;
  if (caseMode == EcmaCase::insensitive) options_ |= PCRE2_CASELESS;
  pcre2_code_16* code = compilePattern(translated_, options_, &jit_);
  if (!code) return;
  uint32_t groups = 0;
  pcre2_pattern_info_16(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // The count leaves out the whole match, which takes the first of the eight offset pairs, so
  // seven groups fit.
  Q_ASSERT_X(groups < EcmaMatch::kMaxGroups, "EcmaRegex", "too many groups");
  code_ = code;
}

EcmaRegex::~EcmaRegex() {
  pcre2_code_free_16(compiled(code_));
  pcre2_code_free_16(compiled(anchored_));
}

// PCRE2's JIT cannot anchor at match time, so anchored matches use a form compiled anchored.
void* EcmaRegex::anchoredCode() const {
  // Const matches may run on several threads; call_once lets one compile and makes the others
  // wait. run reads anchoredJit_ after this call, since it is set here.
  std::call_once(anchoredOnce_, [this] {
    if (code_) anchored_ = compilePattern(translated_, options_ | PCRE2_ANCHORED, &anchoredJit_);
  });
  return anchored_;
}

EcmaMatch EcmaRegex::run(QStringView subject, qsizetype offset, unsigned options, bool checkUtf,
                         bool anchored) const {
  EcmaMatch match;
  match.subject_ = subject;
  if (!code_ || offset < 0 || offset > subject.size()) return match;
  pcre2_code_16* code = compiled(anchored ? anchoredCode() : code_);
  if (!code) return match;
  static const char16_t kEmpty[] = u"";
  const auto* text = reinterpret_cast<PCRE2_SPTR16>(subject.utf16() ? subject.utf16() : kEmpty);
  MatchScratch& scratch = matchScratch();
  int result;
  // Valid UTF-16 needs no check, and then the JIT's own entry gives what pcre2_match gives.
  if ((anchored ? anchoredJit_ : jit_) && !ecmaHasSurrogate(subject)) {
    result = pcre2_jit_match_16(code, text, subject.size(), offset, options, scratch.data,
                                scratch.context);
  } else {
    // next asks for no check because the first match of the same search already made it.
    if (!checkUtf) options |= PCRE2_NO_UTF_CHECK;
    result =
        pcre2_match_16(code, text, subject.size(), offset, options, scratch.data, scratch.context);
  }
  // Negative results cover no match and errors alike, such as an unpaired surrogate. Otherwise the
  // result is the highest group set plus one: "S(\d)E(\d)?" on "S3E" gives 2, and group 2 then
  // reads as not captured.
  if (result <= 0) return match;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer_16(scratch.data);
  match.groups_ = result;
  for (int i = 0; i < 2 * result; ++i)
    match.offsets_[i] = ovector[i] == PCRE2_UNSET ? -1 : static_cast<qsizetype>(ovector[i]);
  return match;
}

EcmaMatch EcmaRegex::match(QStringView subject, qsizetype offset) const {
  return run(subject, offset, 0, true, false);
}

EcmaMatch EcmaRegex::matchAt(QStringView subject, qsizetype offset) const {
  return run(subject, offset, 0, true, true);
}

// After an empty match, a non-empty one at the same place, else a search one character on.
EcmaMatch EcmaRegex::next(const EcmaMatch& previous) const {
  const QStringView subject = previous.subject_;
  qsizetype offset = previous.capturedEnd();
  if (previous.capturedStart() != offset) return run(subject, offset, 0, false, false);
  // For "x*" on "axxb" the matches are 0-0, 1-3, 3-3 and 4-4: this retry at 0 fails, so the search
  // goes on from 1.
  EcmaMatch again = run(subject, offset, PCRE2_NOTEMPTY_ATSTART, false, true);
  if (again.hasMatch()) return again;
  ++offset;
  // Steps over the second half of a surrogate pair, as a match must start on a whole character and
  // the check is off here.
  if (offset < subject.size() && subject[offset].isLowSurrogate()) ++offset;
  return run(subject, offset, 0, false, false);
}

QString EcmaRegex::removeFirst(const QString& text) const {
  const EcmaMatch found = match(text);
  if (!found.hasMatch()) return text;
  QString out = text;
  out.remove(found.capturedStart(), found.capturedLength());
  return out;
}

QString EcmaRegex::removeAll(QStringView text) const {
  QString out;
  qsizetype last = 0;
  forEach(text, 0, [&](const EcmaMatch& found) {
    // Keeps the text between matches: "x*" on "axxb" leaves "a" and "b".
    out += text.mid(last, found.capturedStart() - last);
    last = found.capturedEnd();
    return true;
  });
  out += text.mid(last);
  return out;
}

QString ecmaTrimmed(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isEcmaSpace(text[begin])) ++begin;
  while (end > begin && isEcmaSpace(text[end - 1])) --end;
  return text.mid(begin, end - begin).toString();
}

}  // namespace cdl
