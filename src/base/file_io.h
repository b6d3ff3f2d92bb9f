// The small pieces every part that reads or writes files shares: a descriptor closed on every way
// out, a write of every byte, and the texts a failure shows (the system's words for an errno, a
// path as readable text).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillfern {

// Owns one descriptor (or none: -1) and closes it when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { (void)close(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes the one held and holds `fd` instead.
  void reset(int fd = -1);
  // Closes it now: 0, or the errno of the failed close (the close of a written file is where some
  // file systems report a failed write).
  int close();

 private:
  int fd_;
};

// Writes all of the bytes, going on after a partial write or an interruption; false with errno
// set on failure.
bool write_all(int fd, std::string_view bytes);

// The system's text for an errno ("No space left on device").
std::string system_text(int error);

// A path as a text shows it: its bytes as UTF-8, anything that is not replaced by U+FFFD.
std::string shown(const std::filesystem::path& path);

}  // namespace quillfern
