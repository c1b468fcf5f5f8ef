#pragma once

// A function of a shared library that is opened on first use rather than linked: an object
// named as the library's function, declared in the namespace of the code that calls it, so
// that the calls stay as the library's API spells them (and, being an object, it takes the
// call before argument-dependent lookup could find the C declaration).

#include <atomic>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace cdl {

// Opens a shared library by soname with its symbols kept to itself; null (and a warning) when it
// cannot be loaded.
void* openLazyLibrary(const char* soname);

// As openLazyLibrary, for a library that brings many others: those it needs that are not loaded
// yet are opened first, one at a time and each after those it needs. The loader holds a lock
// that every starting thread takes while it maps and relocates what one open brings: in steps
// no thread waits for more than one library, and each library's symbols are looked up among its
// own needs only, not all of them (some three times fewer instructions for libmpv's 230).
void* openLazyLibraryInSteps(const char* soname);

// Lists, on a thread of its own, the libraries openLazyLibraryInSteps(soname) will open first,
// for a process that opens it soon: called before the toolkit starts, the library files are read
// while it does, and the open takes that list (those loaded meanwhile open as loaded already).
// Once per process; a later call does nothing.
void listLazyLibraryStepsAhead(const char* soname);

// The libraries openLazyLibraryInSteps opens before `soname` (a soname or a path), in order.
std::vector<std::string> lazyLibraryStepsFor(const char* soname);

// The file names (no directory) of the libraries this process has loaded, in the loader's order.
std::vector<std::string> loadedLibraryFileNames();

// A named function of a library that openLazyLibrary opened; null for a null handle.
void* lazyLibrarySymbol(void* handle, const char* name);

// Gives the address of a named function of a library, nullptr when the library or the function
// is missing.
using LazyLibraryResolver = void* (*)(const char* name);

template <typename Function>
class LazyLibraryFunction;

// Without the library a call answers a failure value: `failure` for an int result, a fixed text
// for a C string, null or false for the rest.
template <typename Result, typename... Arguments>
class LazyLibraryFunction<Result(Arguments...)> {
 public:
  constexpr LazyLibraryFunction(LazyLibraryResolver resolve, const char* name, int failure = -1)
      : resolve_(resolve), name_(name), failure_(failure) {}

  Result operator()(Arguments... arguments) const {
    auto function = function_.load(std::memory_order_acquire);
    if (!function) {
      function = reinterpret_cast<Pointer>(resolve_(name_));
      function_.store(function, std::memory_order_release);
    }
    if (function) return function(std::forward<Arguments>(arguments)...);
    if constexpr (std::is_same_v<Result, int>) {
      return failure_;
    } else if constexpr (std::is_same_v<Result, const char*>) {
      return "the library could not be loaded";
    } else if constexpr (!std::is_void_v<Result>) {
      return Result{};
    }
  }

 private:
  using Pointer = Result (*)(Arguments...);
  LazyLibraryResolver resolve_;
  const char* name_;
  int failure_;
  mutable std::atomic<Pointer> function_{nullptr};
};

}  // namespace cdl

// Declares, in the current namespace, `name` as the lazily resolved C function of that name; an
// optional int is its failure value without the library.
#define CDL_LAZY_LIBRARY_FUNCTION(resolver, name, ...)                \
  inline ::cdl::LazyLibraryFunction<decltype(::name)> name{&resolver, \
                                                           #name __VA_OPT__(, ) __VA_ARGS__};
