#pragma once

#include <QCoroTask>
#include <QString>
#include <any>
#include <functional>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/util/json.h"
#include "data/library/library_errors.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

QString libraryTypeName(const std::type_info& type);

// What a write function receives: the writer's library connection and the services registered
// for writes, by type.
class LibraryWriteScope {
 public:
  explicit LibraryWriteScope(sql::Database* database) : database_(database) {}

  sql::Database& database() const { return *database_; }

  template <typename T>
  T* registerService(T* value) {
    services_[std::type_index(typeid(T))] = value;
    return value;
  }

  template <typename T>
  T& get() const {
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end() || !it->second) {
      throw LibraryStateError(libraryTypeName(typeid(T)) +
                              QStringLiteral(" is not available to library writes"));
    }
    return *static_cast<T*>(it->second);
  }

 private:
  sql::Database* database_;
  std::unordered_map<std::type_index, void*> services_;
};

// A write: runs synchronously on the writer's connection. Its argument travels captured in it,
// so it must hold values only.
using LibraryWriteFunction = std::function<std::any(LibraryWriteScope&)>;

// The write path of the library: a worker thread in a window, inline inside that thread.
class LibraryWriter {
 public:
  virtual ~LibraryWriter() = default;

  virtual QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool transaction) = 0;
  // writeAny in a transaction whose commit need not reach the disk before it answers: it does
  // with the writer's next durable commit (or checkpoint). A power cut before that may undo it,
  // never a later write, nor the file's integrity. For steps whose loss a later run redoes.
  virtual QCoro::Task<std::any> writeAnyDeferred(LibraryWriteFunction fn) {
    return writeAny(std::move(fn), true);
  }

  // Runs fn(scope) on the writer and gives its result or its error.
  template <typename F>
  auto write(F fn, bool transaction = true)
      -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
    return typedWrite(std::move(fn), transaction, true);
  }
  // write through writeAnyDeferred.
  template <typename F>
  auto writeDeferred(F fn) -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
    return typedWrite(std::move(fn), true, false);
  }

 private:
  template <typename F>
  auto typedWrite(F fn, bool transaction, bool durable)
      -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
    using R = std::invoke_result_t<F&, LibraryWriteScope&>;
    // Captures a local, never the parameter itself. g++ 12: see docs/ARCHITECTURE.md
    auto function = std::make_shared<F>(std::move(fn));
    LibraryWriteFunction erased = [function](LibraryWriteScope& scope) -> std::any {
      if constexpr (std::is_void_v<R>) {
        (*function)(scope);
        return {};
      } else {
        return std::any((*function)(scope));
      }
    };
    QCoro::Task<std::any> writing =
        durable ? writeAny(std::move(erased), transaction) : writeAnyDeferred(std::move(erased));
    std::any value = co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      R result = std::any_cast<R>(std::move(value));
      co_return result;
    }
  }
};

// Runs write functions directly on its scope's connection, on the calling thread.
class InlineLibraryWriter : public LibraryWriter {
 public:
  explicit InlineLibraryWriter(LibraryWriteScope* scope) : scope_(scope) {}

  LibraryWriteScope& scope() const { return *scope_; }

  std::any runDynamic(const LibraryWriteFunction& fn, bool transaction);
  QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool transaction) override;

  // Inline writes running on this thread; commits while it is above 0 are the writer's own.
  static int inlineWriteDepth();

 private:
  LibraryWriteScope* scope_;
};

// One SQL statement with its bound values (null, flags, numbers, texts; lists and maps are
// bound as their JSON text).
struct LibraryStatement {
  std::string sql;
  Json arguments = Json::array();
};

// The generic write functions other subsystems send through the writer.
namespace LibraryStatements {
void execute(LibraryWriteScope& scope, const LibraryStatement& statement);
void all(LibraryWriteScope& scope, const std::vector<LibraryStatement>& statements);
// Binds JSON values to a prepared statement, in order.
void bindJson(sql::Statement& statement, const Json& arguments);
}  // namespace LibraryStatements

}  // namespace cdl
