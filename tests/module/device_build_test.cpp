// The device build file and this build compile the same module: nothing here
// runs the device toolchain, so the two source lists are compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The quoted entries of the first `srcs: [ ... ]` list in a blueprint file.
std::vector<std::string> blueprint_sources(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  std::vector<std::string> sources;
  const size_t start = content.find("srcs: [");
  if (start == std::string::npos) return sources;
  const size_t end = content.find(']', start);
  for (size_t open = content.find('"', start); open < end; open = content.find('"', open + 1)) {
    const size_t close = content.find('"', open + 1);
    sources.push_back(content.substr(open + 1, close - open - 1));
    open = close;
  }
  return sources;
}

std::vector<std::string> words(const std::string& list) {
  std::istringstream stream(list);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

TEST(DeviceBuildTest, BlueprintListsExactlyTheModulesSources) {
  std::vector<std::string> blueprint = blueprint_sources(ZEL_ANDROID_BP);
  std::vector<std::string> cmake = words(ZEL_MODULE_SOURCES);
  ASSERT_FALSE(cmake.empty());
  std::sort(blueprint.begin(), blueprint.end());
  std::sort(cmake.begin(), cmake.end());
  EXPECT_EQ(blueprint, cmake);
}

}  // namespace
