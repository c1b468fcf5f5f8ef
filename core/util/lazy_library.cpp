#include "core/util/lazy_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/util/logging.h"

namespace cdl {

namespace {

// What the dynamic section of a shared library file names: the sonames it needs, and whether it
// has a search path of its own (then only the loader knows where its needs come from).
struct LibraryNeeds {
  std::vector<std::string> needed;
  bool ownSearchPath = false;
};

// Reads the file's dynamic section; false when it is no shared object of this machine's class.
// Every offset is checked against the file: the file is untrusted.
bool readLibraryNeeds(const std::string& path, LibraryNeeds* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < off_t(sizeof(ElfW(Ehdr)))) {
    ::close(fd);
    return false;
  }
  const size_t size = size_t(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  const auto within = [size](uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  bool ok = false;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
      header->e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      header->e_phentsize == sizeof(ElfW(Phdr)) &&
      within(header->e_phoff, uint64_t(header->e_phnum) * sizeof(ElfW(Phdr)))) {
    const auto* phdrs = reinterpret_cast<const ElfW(Phdr)*>(bytes + header->e_phoff);
    const ElfW(Phdr)* dynamic = nullptr;
    for (int i = 0; i < header->e_phnum; ++i)
      if (phdrs[i].p_type == PT_DYNAMIC) dynamic = &phdrs[i];
    // A virtual address of a loaded segment as an offset in the file.
    const auto fileOffset = [&](uint64_t address, uint64_t* offset) {
      for (int i = 0; i < header->e_phnum; ++i) {
        const ElfW(Phdr)& p = phdrs[i];
        if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz) {
          *offset = p.p_offset + (address - p.p_vaddr);
          return true;
        }
      }
      return false;
    };
    if (dynamic && within(dynamic->p_offset, dynamic->p_filesz)) {
      const auto* entries = reinterpret_cast<const ElfW(Dyn)*>(bytes + dynamic->p_offset);
      const size_t count = dynamic->p_filesz / sizeof(ElfW(Dyn));
      uint64_t strtab = 0, strsz = 0;
      std::vector<uint64_t> names;
      for (size_t i = 0; i < count && entries[i].d_tag != DT_NULL; ++i) {
        const auto& e = entries[i];
        if (e.d_tag == DT_NEEDED) names.push_back(e.d_un.d_val);
        if (e.d_tag == DT_STRTAB) strtab = e.d_un.d_ptr;
        if (e.d_tag == DT_STRSZ) strsz = e.d_un.d_val;
        if (e.d_tag == DT_RPATH || e.d_tag == DT_RUNPATH) out->ownSearchPath = true;
      }
      uint64_t table = 0;
      if (fileOffset(strtab, &table) && within(table, strsz)) {
        ok = true;
        const char* strings = reinterpret_cast<const char*>(bytes + table);
        for (uint64_t name : names) {
          if (name >= strsz) continue;
          const size_t length = strnlen(strings + name, size_t(strsz - name));
          if (name + length < strsz) out->needed.emplace_back(strings + name, length);
        }
      }
    }
  }
  ::munmap(mapped, size);
  return ok;
}

// The directories the loader searches for a soname this program opens (the cache aside), then
// those of the libraries already loaded.
std::vector<std::string> librarySearchDirectories() {
  std::vector<std::string> out;
  const auto add = [&out](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty() && std::find(out.begin(), out.end(), dir) == out.end())
      out.push_back(std::move(dir));
  };
  if (void* self = dlopen(nullptr, RTLD_LAZY)) {
    Dl_serinfo sizes;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &sizes) == 0 && sizes.dls_size >= sizeof(Dl_serinfo)) {
      std::vector<std::max_align_t> storage(sizes.dls_size / sizeof(std::max_align_t) + 1);
      auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
      *info = sizes;
      if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
        for (unsigned i = 0; i < info->dls_cnt; ++i) add(info->dls_serpath[i].dls_name);
    }
    dlclose(self);
  }
  std::vector<std::string> loadedDirs;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos && slash > 0)
          static_cast<std::vector<std::string>*>(data)->push_back(name.substr(0, slash));
        return 0;
      },
      &loadedDirs);
  for (auto& dir : loadedDirs) add(std::move(dir));
  return out;
}

std::set<std::string> loadedLibraryNames() {
  const std::vector<std::string> names = loadedLibraryFileNames();
  return {names.begin(), names.end()};
}

// The not yet loaded libraries that `soname` needs, directly or not, each after those it needs.
// Below a library with a search path of its own nothing is listed: its own open finds those.
std::vector<std::string> librariesNeededFirst(const std::string& soname) {
  const std::vector<std::string> dirs = librarySearchDirectories();
  const std::set<std::string> loaded = loadedLibraryNames();
  std::set<std::string> seen;
  std::vector<std::string> order;
  std::function<void(const std::string&, bool)> visit = [&](const std::string& name, bool root) {
    if (!seen.insert(name).second || loaded.count(name)) return;
    LibraryNeeds needs;
    bool found = false;
    if (name.find('/') != std::string::npos) {
      found = readLibraryNeeds(name, &needs);
    } else {
      for (const auto& dir : dirs)
        if ((found = readLibraryNeeds(dir + '/' + name, &needs))) break;
    }
    if (!found) return;
    if (!needs.ownSearchPath)
      for (const auto& needed : needs.needed) visit(needed, false);
    if (!root) order.push_back(name);
  };
  visit(soname, true);
  return order;
}

}  // namespace

std::vector<std::string> loadedLibraryFileNames() {
  std::vector<std::string> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        static_cast<std::vector<std::string>*>(data)->push_back(name.substr(name.rfind('/') + 1));
        return 0;
      },
      &out);
  return out;
}

void* openLazyLibrary(const char* soname) {
  void* opened = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!opened) CDL_WARN("library") << soname << "could not be loaded:" << dlerror();
  return opened;
}

std::vector<std::string> lazyLibraryStepsFor(const char* soname) {
  return librariesNeededFirst(soname);
}

namespace {

struct StepsListedAhead {
  std::string soname;
  std::shared_future<std::vector<std::string>> steps;
};

StepsListedAhead& stepsListedAhead() {
  static StepsListedAhead ahead;
  return ahead;
}

}  // namespace

void listLazyLibraryStepsAhead(const char* soname) {
  static std::once_flag once;
  std::call_once(once, [soname] {
    StepsListedAhead& ahead = stepsListedAhead();
    ahead.soname = soname;
    // Waited for at the process's end, should the list still be in the making then.
    ahead.steps = std::async(std::launch::async, librariesNeededFirst, ahead.soname).share();
  });
}

void* openLazyLibraryInSteps(const char* soname) {
  const StepsListedAhead& ahead = stepsListedAhead();
  const std::vector<std::string> steps = ahead.steps.valid() && ahead.soname == soname
                                             ? ahead.steps.get()
                                             : librariesNeededFirst(soname);
  for (const std::string& needed : steps) {
    // Kept open as the library keeps them. One that cannot be opened alone (it leans on a
    // sibling's symbols) comes with the library.
    if (!dlopen(needed.c_str(), RTLD_NOW | RTLD_LOCAL)) static_cast<void>(dlerror());
  }
  return openLazyLibrary(soname);
}

void* lazyLibrarySymbol(void* handle, const char* name) {
  return handle ? dlsym(handle, name) : nullptr;
}

}  // namespace cdl
