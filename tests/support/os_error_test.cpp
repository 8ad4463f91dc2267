#include "support/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace support {
namespace {

TEST(OsErrorText, SystemsDescriptionThenTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
  // The support layer's operation and path give way to the system's words;
  // an error of our own keeps its message.
  EXPECT_EQ(os_error_text(io_error("open", "/x/y", ENOTDIR)), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(IoError{"file is larger than 9 bytes", 0}), "file is larger than 9 bytes");
}

}  // namespace
}  // namespace support
