/*
 * Hands the bytes to protoc through a temporary file and a shell pipe, and returns the text it
 * printed or, when a step fails, a string starting with "protoc failed: ".
 */
#include "tests/support/ProtocDecode.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace zomirel::test {

std::string ProtocDecodeRaw(const void* bytes, size_t size) {
  // mkstemp names contain no quote, so the path is safe inside the command.
  std::string path = (std::filesystem::temp_directory_path() / "qumo-protoc-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return "protoc failed: cannot make a temporary file";
  const auto* data = static_cast<const char*>(bytes);
  size_t written = 0;
  while (written < size) {
    // write() may take fewer bytes than asked, so the rest is offered again; an empty input skips
    // the loop and leaves an empty file.
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  if (written != size) {
    unlink(path.c_str());
    return "protoc failed: cannot write the input";
  }
  // protoc's stderr joins the pipe so that its complaint lands in `text` and can follow the
  // failure prefix.
  const std::string command = "protoc --decode_raw < '" + path + "' 2>&1";
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    unlink(path.c_str());
    return "protoc failed: cannot start protoc";
  }
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
  const int status = pclose(pipe);
  unlink(path.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "protoc failed: " + text;
  return text;
}

}  // namespace zomirel::test
