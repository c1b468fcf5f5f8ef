/*
 * Runs library writes directly on the calling thread and binds JSON values to SQL statements.
 * InlineLibraryWriter sends its writes through runDynamic, which adds a transaction on request and
 * keeps a nesting count for each thread. The statement helpers work on the scope's connection and
 * leave transactions to their caller.
 */
#include "data/library/library_writer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "data/library/library_database.h"

namespace cdl {

namespace {

thread_local int inlineDepth = 0;

// The destructor also runs when a write throws, so the count cannot stay raised.
struct DepthGuard {
  DepthGuard() { ++inlineDepth; }
  ~DepthGuard() { --inlineDepth; }
};

}  // namespace

QString libraryTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  QString name =
      status == 0 && text ? QString::fromUtf8(text.get()) : QString::fromUtf8(type.name());
  // Keeps what follows the last "::", so "cdl::LibraryService" becomes "LibraryService".
  const int colon = name.lastIndexOf(QLatin1String("::"));
  return colon >= 0 ? name.mid(colon + 2) : name;
}

std::any InlineLibraryWriter::runDynamic(const LibraryWriteFunction& fn, bool transaction) {
  DepthGuard depth;
  if (transaction) {
    return LibraryDatabase::transaction(scope_->database(), [&] { return fn(*scope_); });
  }
  return fn(*scope_);
}

QCoro::Task<std::any> InlineLibraryWriter::writeAny(LibraryWriteFunction fn, bool transaction) {
  co_return runDynamic(fn, transaction);
}

int InlineLibraryWriter::inlineWriteDepth() { return inlineDepth; }

namespace LibraryStatements {

void bindJson(sql::Statement& statement, const Json& arguments) {
  if (!arguments.is_array())
    throw LibraryArgumentError(QStringLiteral("Statement arguments must be a list"));
  // SQLite numbers its parameters from 1.
  int index = 1;
  for (const auto& value : arguments) {
    if (value.is_null()) {
      statement.bind(index, sql::null);
    } else if (value.is_boolean()) {
      statement.bind(index, value.get<bool>());
    } else if (value.is_number_integer()) {
      // Tested before is_number, which is true for integers as well and would turn them into
      // reals.
      statement.bind(index, static_cast<long long>(value.get<int64_t>()));
    } else if (value.is_number()) {
      statement.bind(index, value.get<double>());
    } else if (value.is_string()) {
      statement.bind(index, value.get_ref<const std::string&>());
    } else {
      statement.bind(index, value.dump());
    }
    ++index;
  }
}

void execute(LibraryWriteScope& scope, const LibraryStatement& statement) {
  auto prepared = scope.database().prepare(statement.sql);
  bindJson(prepared, statement.arguments);
  prepared.execute();
}

// The first statement that throws ends the loop; undoing the earlier ones is up to the surrounding
// transaction.
void all(LibraryWriteScope& scope, const std::vector<LibraryStatement>& statements) {
  for (const auto& statement : statements) execute(scope, statement);
}

}  // namespace LibraryStatements

}  // namespace cdl
