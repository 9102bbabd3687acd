#include "api/qumo/QumoDashBoardLog.h"

namespace zomirel::api {

void QumoDashBoardLog::append(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty log takes the text alone; a filled one a line feed before it.
  // Either way the text's own line feeds start lines of their own.
  if (length_ == 0) lines_.clear();
  size_t start = 0;
  while (true) {
    const size_t feed = text.find('\n', start);
    std::string piece = text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
    if (!lines_.empty()) length_ += 1;
    length_ += piece.size();
    lines_.push_back(std::move(piece));
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  if (length_ > kMaxLength && lines_.size() > 1) {
    length_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
  ++version_;
}

std::string QumoDashBoardLog::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string joined;
  joined.reserve(length_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines_[i];
  }
  return joined;
}

size_t QumoDashBoardLog::length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return length_;
}

uint64_t QumoDashBoardLog::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

}  // namespace zomirel::api
