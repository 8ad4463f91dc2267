#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// A FILE* whose bytes the test reads back afterwards.
class CaptureStream {
 public:
  CaptureStream() : file_(open_memstream(&data_, &size_)) {}
  ~CaptureStream() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  std::FILE* file() { return file_; }
  // Under the stream's own lock, so a thread may look while another one
  // still writes.
  std::string text() {
    flockfile(file_);
    std::fflush(file_);
    std::string copy(data_, size_);
    funlockfile(file_);
    return copy;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};
