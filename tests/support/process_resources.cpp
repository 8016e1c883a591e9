/*
 * Answers questions about the calling process by reading /proc/self afresh on each call, so no
 * state is kept between calls. Device and inode numbers from file_identity are what mapping_count
 * looks for in the maps listing. Only the check on executed programs starts another process.
 */
#include "process_resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

int open_descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  // With 0, 1 and 2 open, the listing also shows dir's own 3: four entries, three reported.
  return count - 1;  // the directory's own descriptor
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat64 status {};
  if (fstat64(fd, &status) != 0) return std::nullopt;
  return FileIdentity{major(status.st_dev), minor(status.st_dev),
                      static_cast<unsigned long long>(status.st_ino)};
}

int mapping_count(const std::set<FileIdentity>& files) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    FileIdentity file;
    // Skipped fields don't count towards the 3. Anonymous mappings have inode 0, and a file mapped
    // twice counts twice.
    if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %x:%x %llu", &file.major, &file.minor,
                    &file.inode) == 3 &&
        file.inode != 0 && files.count(file) != 0)
      ++count;
  }
  return count;
}

bool address_is_mapped(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && target >= start &&
        target < end)
      return true;
  }
  return false;
}

bool descriptor_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool reaches_executed_program(int fd) {
  // $$ is the shell's own pid, so a close-on-exec descriptor is already gone when this looks.
  const std::string check = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ]";
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
