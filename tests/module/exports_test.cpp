// The module file exports its records and operations and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Symbol {
  char type;
  unsigned long size;
};

// Defined dynamic symbols of a built library, from binutils' nm, demangled.
std::map<std::string, Symbol> exported_symbols(const std::string& library) {
  std::map<std::string, Symbol> symbols;
  FILE* nm = popen(("nm -D -C --defined-only -S " + library).c_str(), "r");
  if (nm == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char address[32], size[32], type, name[256];
    if (std::sscanf(line, "%31s %31s %c %255[^\n]", address, size, &type, name) == 4)
      symbols[name] = {type, std::stoul(size, nullptr, 16)};
    else if (std::sscanf(line, "%31s %c %255[^\n]", address, &type, name) == 3)
      symbols[name] = {type, 0};
  }
  pclose(nm);
  return symbols;
}

TEST(ExportsTest, ModuleExportsExactlyItsRecordsAndOperations) {
  const char* operations[] = {
      "ZelOpen", "ZelGrallocOpen", "ZelFramebufferOpen", "ZelGrallocClose",
      "ZelFramebufferClose", "ZelGrallocPerform", "ZelGrallocAlloc", "ZelGrallocFree",
      "ZelGrallocRegisterBuffer", "ZelGrallocUnregisterBuffer", "ZelGrallocLock",
      "ZelGrallocUnlock", "ZelFramebufferPost", "ZelFramebufferSetSwapInterval",
      "ZelFramebufferCompositionComplete", "ZelFramebufferSetUpdateRect"};
  std::map<std::string, Symbol> symbols = exported_symbols(ZEL_MODULE_FILE);
  ASSERT_FALSE(symbols.empty());

  ASSERT_EQ(symbols.count("HMI"), 1u);
  EXPECT_EQ(symbols["HMI"].type, 'D') << "the module record lives in writable data";
  EXPECT_EQ(symbols["HMI"].size, 176u);
  ASSERT_EQ(symbols.count("zel_module_methods"), 1u);
  EXPECT_EQ(symbols["zel_module_methods"].type, 'D');
  EXPECT_EQ(symbols["zel_module_methods"].size, 4u);
  symbols.erase("HMI");
  symbols.erase("zel_module_methods");
  for (const char* name : operations) {
    ASSERT_EQ(symbols.count(name), 1u) << name;
    EXPECT_EQ(symbols[name].type, 'T') << name;
    symbols.erase(name);
  }
  for (const auto& [name, symbol] : symbols) ADD_FAILURE() << "unexpected export " << name;
}

// The libraries a built file NEEDs, from binutils' readelf.
std::vector<std::string> needed_libraries(const std::string& file) {
  std::vector<std::string> needed;
  FILE* readelf = popen(("readelf --dynamic --wide " + file).c_str(), "r");
  if (readelf == nullptr) return needed;
  char line[512];
  while (std::fgets(line, sizeof line, readelf) != nullptr) {
    const char* value = std::strchr(line, '[');
    char name[256];
    if (std::strstr(line, "(NEEDED)") != nullptr && value != nullptr &&
        std::sscanf(value, "[%255[^]]", name) == 1)
      needed.push_back(name);
  }
  pclose(readelf);
  return needed;
}

// What a device has for it: the transport library, the platform's libcutils
// and the C and C++ runtimes (with a sanitizer's, in a build that has one).
TEST(ExportsTest, ModuleNeedsOnlyWhatADeviceHas) {
  const std::set<std::string> allowed = {"libzel.so", ZEL_CUTILS_SONAME, "libc.so.6", "libm.so.6",
                                         "libstdc++.so.6", "libgcc_s.so.1"};
  const std::vector<std::string> needed = needed_libraries(ZEL_MODULE_FILE);
  ASSERT_FALSE(needed.empty());
  for (const std::string& library : {std::string("libzel.so"), std::string(ZEL_CUTILS_SONAME)})
    EXPECT_EQ(std::count(needed.begin(), needed.end(), library), 1) << library;
  for (const std::string& library : needed) {
#ifdef ZEL_SANITIZED
    if (library.rfind("libasan.so", 0) == 0 || library.rfind("libubsan.so", 0) == 0) continue;
#endif
    EXPECT_EQ(allowed.count(library), 1u) << "the module NEEDs " << library;
  }
}

TEST(ExportsTest, ComposerExportsItsRecordAloneAndNeedsOnlyWhatADeviceHas) {
  const std::map<std::string, Symbol> symbols = exported_symbols(ZEL_COMPOSER_FILE);
  ASSERT_EQ(symbols.size(), 1u);
  ASSERT_EQ(symbols.count("HMI"), 1u);
  EXPECT_EQ(symbols.at("HMI").type, 'D');
  EXPECT_EQ(symbols.at("HMI").size, 128u);
  const std::set<std::string> allowed = {"libzel.so", "libc.so.6", "libm.so.6", "libstdc++.so.6",
                                         "libgcc_s.so.1"};
  for (const std::string& library : needed_libraries(ZEL_COMPOSER_FILE)) {
#ifdef ZEL_SANITIZED
    if (library.rfind("libasan.so", 0) == 0 || library.rfind("libubsan.so", 0) == 0) continue;
#endif
    EXPECT_EQ(allowed.count(library), 1u) << "the composer NEEDs " << library;
  }
}

TEST(ExportsTest, TransportLibraryExportsWhatItsHeadersDeclare) {
  const std::set<std::string> expected = {
      "TqLogPrint", "tq_malloc", "tq_free", "ZelUtilsTracingInit", "_ZelTracingInited",
      "_ZelTracingEnabled", "ZelGetGlTransport", "ctlCreateBuffer", "ctlDestroyBuffer",
      "ctlRegisterBuffer", "ctlUnregisterBuffer", "ctlUpdateBuffer", "ctlPostFramebuffer",
      "gZelBufferMap", "ZelHostComposeLimit", "ZelHostHoldsBuffer", "ZelHostCompose"};
  std::set<std::string> exported;
  for (const auto& [name, symbol] : exported_symbols(ZEL_LIBRARY_DIR "/libzel.so")) exported.insert(name);
  EXPECT_EQ(exported, expected);
}

}  // namespace
