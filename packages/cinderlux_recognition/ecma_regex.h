#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace cdl {

// Recognition patterns are written in the ECMAScript dialect: \d, \w and \b are ASCII, \s is
// Unicode white space, "$" is the end of the text only and "." stops at line terminators. PCRE2
// (QRegularExpression) agrees on \d \w \b without Unicode properties, but its \s is then ASCII
// and its "$" also matches before a final newline; ecmaPattern rewrites those.
QString ecmaPattern(QStringView pattern);

enum class EcmaCase { sensitive, insensitive };

// A compiled ECMAScript pattern; positions are UTF-16 code units, like QString's.
QRegularExpression ecmaRegex(QStringView pattern, EcmaCase caseMode = EcmaCase::sensitive);

// ECMAScript's white space and line terminators (what \s and String.prototype.trim see).
bool isEcmaSpace(QChar c);
// Trims ECMAScript white space from both ends.
QString ecmaTrimmed(QStringView text);

}  // namespace cdl
