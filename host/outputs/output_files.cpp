#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zel::host {

namespace {

bool fail(std::string& why, const std::string& path, const std::string& reason) {
  why = path + ": " + reason;
  return false;
}

constexpr char kLink[] = "it is a symbolic link, and output files are never written through links";

// What is wrong with an existing file an output would write, or nothing.
const char* unfit_file(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return kLink;
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_uid != geteuid()) return "it belongs to another user";
  if (info.st_nlink != 1) return "it has other names (hard links)";
  return nullptr;
}

}  // namespace

UniqueFd open_output_file(const std::string& path, std::string& why) {
  struct stat existing {};
  bool fresh = true;
  if (lstat(path.c_str(), &existing) == 0) {
    if (const char* reason = unfit_file(existing)) {
      fail(why, path, reason);
      return {};
    }
    // A file of its own, not the old one emptied: a host this one replaces
    // may still be finishing that one (a recording's trailer goes back to
    // its start).
    // Where it cannot be removed (a folder not the user's to write), it is
    // emptied as it is.
    if (unlink(path.c_str()) != 0) fresh = errno == ENOENT;
  }
  // Not blocking: a FIFO put there meanwhile would hold the open forever.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | (fresh ? O_EXCL : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   0600));
  if (!fd) {
    fail(why, path, errno == ELOOP ? kLink : std::strerror(errno));
    return {};
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    fail(why, path, std::strerror(errno));
    return {};
  }
  if (const char* reason = unfit_file(info)) {
    fail(why, path, reason);
    return {};
  }
  if (ftruncate(fd.get(), 0) != 0 || fcntl(fd.get(), F_SETFL, 0) != 0) {
    fail(why, path, std::strerror(errno));
    return {};
  }
  return fd;
}

bool check_output_path(const std::string& path, std::string& why) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT || fail(why, path, std::strerror(errno));
  const char* reason = unfit_file(info);
  return reason == nullptr || fail(why, path, reason);
}

bool writable_folder(const std::string& folder, std::string& why) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    why = folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    why = folder + " is not a folder";
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    why = "cannot write into " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool prepare_output_folder(const std::string& path, std::string& why) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(why, path, std::strerror(errno));
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return fail(why, path, std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return fail(why, path, "it is a symbolic link, and output folders are never reached through links");
  if (!S_ISDIR(info.st_mode)) return fail(why, path, "it is not a folder");
  if (info.st_uid != geteuid() || (info.st_mode & 077) != 0)
    return fail(why, path, "it must belong to uid " + std::to_string(geteuid()) +
                               " and be closed to others (mode 0700)");
  return true;
}

UniqueFd create_beside(const std::string& path, std::string& temporary, std::string& why) {
  std::vector<char> name(path.begin(), path.end());
  for (char c : std::string(".XXXXXX")) name.push_back(c);
  name.push_back('\0');
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    fail(why, path, std::string("no temporary file beside it: ") + std::strerror(errno));
    return {};
  }
  temporary = name.data();
  return fd;
}

}  // namespace zel::host
