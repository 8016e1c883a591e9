/*
 * Takes each figure from /proc at the moment of the call, so a footprint is several separate reads
 * of a process that may change between them, not one snapshot.
 */
#include "host_footprint.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zel::test {

namespace {

long status_field_kb(const std::string& status_path, const char* field) {
  std::ifstream status(status_path);
  std::string line;
  const size_t length = std::strlen(field);
  // The colon must follow the name directly, so a longer field with the same beginning does not
  // match. From "VmRSS:  1234 kB" strtol skips the blanks and stops at the unit, giving 1234.
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  // Also reached when the file could not be opened, as getline then fails at once.
  return -1;
}

}  // namespace

std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return targets;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[512];
    const ssize_t length = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // A descriptor may be closed between the listing and this call; it is left out.
    if (length < 0) continue;
    targets.emplace_back(target, size_t(length));
  }
  closedir(listing);
  return targets;
}

bool can_inspect(pid_t pid) {
  DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (listing == nullptr) return false;
  closedir(listing);
  return true;
}

HostFootprint footprint_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  HostFootprint footprint;
  footprint.resident_kb = status_field_kb(proc + "/status", "VmRSS");
  footprint.shared_memory_kb = status_field_kb(proc + "/status", "RssShmem");
  // An unreadable directory counts as 0 here, not -1, so callers check can_inspect first.
  footprint.descriptors = static_cast<int>(descriptor_targets(pid).size());
  std::ifstream maps(proc + "/maps");
  if (!maps) return footprint;
  // From here on 0 means none mapped, while -1 means unreadable.
  footprint.buffer_mappings = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("zel-host-buffer") != std::string::npos) ++footprint.buffer_mappings;
  return footprint;
}

}  // namespace zel::test
