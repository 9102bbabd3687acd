/*
 * Counts threads by comparing each comm entry under /proc/self/task with the wanted name.
 */
#include "tests/support/ThreadsNamed.h"

#include <dirent.h>

#include <fstream>

namespace zomirel::test {

int ThreadsNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    // Drops the newline the kernel appends; a thread that has just ended leaves the text empty.
    std::getline(comm, text);
    count += text == name ? 1 : 0;
  }
  closedir(dir);
  return count;
}

}  // namespace zomirel::test
