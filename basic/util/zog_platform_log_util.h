// The log uploader's file work on the platform side: zipping log files into
// the caches folder, and slicing or copying the current log file through the
// log facade.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Zips `files` into "<caches>/<name>.zip", each entry named by the file's
// last path component. `zip_path` is set before anything can fail. False
// when the archive cannot be made or finished, a file cannot be added (the
// half-written archive is then removed), or `name` is not a plain file name.
bool compressFileToZip(const std::vector<std::string>& files, const std::string& name,
                       std::string* zip_path);

// ZoCLog::sliceLogFile / copyLogFile: the new path, or the empty text.
std::string zog_slice_log_file(const std::string& name, int32_t* result);
std::string zog_copy_log_file(const std::string& name, int32_t* result);
