#include "packages/mpv_engine/mpv_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <set>
#include <string>
#include <vector>

namespace cdl::media {
namespace {

std::vector<std::string> linkMap() {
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

// Each library libmpv needs is opened alone before it (one open of libmpv would put libmpv
// first in the link map, ahead of all it brings): the loader's lock is then never held for
// the whole load, which would keep every thread of the process from starting meanwhile.
TEST(MpvLibrary, OpensTheLibrariesItNeedsFirstEachOnItsOwn) {
  const std::string soname = "libmpv.so." + std::to_string(MPV_CLIENT_API_VERSION >> 16);
  if (void* loaded = dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    GTEST_SKIP() << "libmpv is loaded already";
  }
  const std::vector<std::string> before = linkMap();
  const std::set<std::string> old(before.begin(), before.end());
  ASSERT_TRUE(loadMpvLibrary());
  std::vector<std::string> added;
  for (const std::string& name : linkMap())
    if (!old.count(name)) added.push_back(name);
  ASSERT_GT(added.size(), 10u);
  EXPECT_EQ(added.back(), soname);
  EXPECT_NE(mpvLibrarySymbol("mpv_create"), nullptr);
}

}  // namespace
}  // namespace cdl::media
