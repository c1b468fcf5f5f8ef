#include "core/util/logging.h"

#include <QMutex>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

namespace cdl {

const QLoggingCategory& logCategory(const char* area) {
  static QMutex mutex;
  // Category names must outlive the category, so both are kept for the process.
  static std::unordered_map<
      std::string, std::pair<std::unique_ptr<std::string>, std::unique_ptr<QLoggingCategory>>>
      table;
  QMutexLocker lock(&mutex);
  auto it = table.find(area);
  if (it == table.end()) {
    auto name = std::make_unique<std::string>(std::string("cinderlux.") + area);
    auto category = std::make_unique<QLoggingCategory>(name->c_str());
    it = table.emplace(area, std::make_pair(std::move(name), std::move(category))).first;
  }
  return *it->second.second;
}

QString currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {  // describes any exception, a standard one or not
    return QStringLiteral("unknown exception");
  }
}

QString exceptionText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (...) {  // describes any exception, a standard one or not
    return currentExceptionText();
  }
}

}  // namespace cdl
