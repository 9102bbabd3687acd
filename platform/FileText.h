// Whole-file reads for the small text files the stand-ins parse.
#pragma once

#include <string>

namespace zomirel::platform {

// Reads every byte of `path` into `out`; false when it cannot be opened or a
// read fails. `regular_only` refuses anything that is not a regular file
// (without blocking on a FIFO).
bool ReadWholeFile(const std::string& path, std::string* out, bool regular_only = false);

}  // namespace zomirel::platform
