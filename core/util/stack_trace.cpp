/*
 * Turns the calling thread's raw return addresses into readable text: callStackFrames names them,
 * through demangle where a symbol is known, and currentStackTrace numbers the result.
 */
#include "core/util/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace cdl {

namespace {

QString demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  if (status == 0 && text) return QString::fromUtf8(text.get());
  return QString::fromUtf8(name);
}

}  // namespace

QStringList callStackFrames(int skip) {
  void* addresses[96];
  const int count = backtrace(addresses, 96);
  QStringList frames;
  // Entry 0 is callStackFrames itself, so a skip of 0 begins at its caller. At most 96 addresses
  // are captured, so the outermost frames of a deeper stack are cut off.
  for (int i = 1 + skip; i < count; ++i) {
    Dl_info info{};
    if (dladdr(addresses[i], &info) != 0 && info.dli_sname) {
      frames << demangle(info.dli_sname);
    } else if (info.dli_fname) {
      const auto offset =
          reinterpret_cast<quintptr>(addresses[i]) - reinterpret_cast<quintptr>(info.dli_fbase);
      frames << QString::fromUtf8(info.dli_fname) + QStringLiteral("+0x") +
                    QString::number(offset, 16);
    }
  }
  return frames;
}

QString currentStackTrace(int skip) {
  // The extra one leaves out currentStackTrace's own frame.
  const QStringList frames = callStackFrames(skip + 1);
  QStringList lines;
  for (int i = 0; i < frames.size(); ++i) {
    lines << QStringLiteral("#%1 %2").arg(i).arg(frames[i]);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace cdl
