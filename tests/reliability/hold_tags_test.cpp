// The tags a host hands out are checked by the hosts started after it on
// the same socket, an upgraded binary among them (--replace): for one key
// they stay byte for byte what earlier versions of the host made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hold_tags.h"

namespace zel::test {
namespace {

std::string hex(const wire::HoldTag& tag) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&tag);
  std::string text;
  char two[3];
  for (size_t i = 0; i < sizeof tag; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

TEST(HoldTags, StayWhatEarlierHostsHandedOutForTheSameKey) {
  char folder[] = "/tmp/zel-tags-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/holds.key";
  unsigned char key[host::HoldTags::kKeyBytes];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, key, sizeof key), static_cast<ssize_t>(sizeof key));
  close(fd);

  host::HoldTags tags;
  std::string why;
  ASSERT_TRUE(tags.open(path, why)) << why;
  // HMAC-SHA256 of what each tag covers, cut to 128 bits.
  EXPECT_EQ(hex(tags.registered(42)), "3f920194e40fa89e9d2c001ff85113ac");
  EXPECT_EQ(hex(tags.created(42, 374, 668, 0x1908, 0x1401)), "43f584c79c94aa685e5cf1598d807c47");
  EXPECT_NE(hex(tags.created(42, 374, 669, 0x1908, 0x1401)), hex(tags.created(42, 374, 668, 0x1908, 0x1401)));

  unlink(path.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace zel::test
