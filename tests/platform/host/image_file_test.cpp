// Which files the host image opener reads: only a regular file or a block device, the kind
// checked on the descriptor it opened, so that a FIFO put in a file's place is refused at once
// instead of waiting for a writer.
#include "platform/host/image_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "host_test_support.h"

namespace kestan::testing {
namespace {

std::string openingError(const std::string& path) {
  std::string error;
  EXPECT_EQ(openImageFile(path, 0, error), nullptr) << path;
  return error;
}

TEST(ImageFile, OnlyARegularFileWithBytesIsRead) {
  TempTree tree;
  tree.directory("dir");
  tree.file("empty.img", 0);
  tree.file("zeros.img", 4096);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {tree.path("missing.img"),
       "cannot open " + tree.path("missing.img") + ": No such file or directory"},
      {tree.path("dir"), tree.path("dir") + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {tree.path("empty.img"), tree.path("empty.img") + " is empty"},
      {tree.path("zeros.img"), tree.path("zeros.img") + ": not a FAT boot sector (sector size 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(openingError(c.path), c.error);
}

TEST(ImageFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempTree tree;
  tree.fifo("pipe.img");
  const std::string path = tree.path("pipe.img");
  auto opening = std::async(std::launch::async, [&] { return openingError(path); });
  if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the blocked open go on, so that the test can end.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "opening a FIFO waited for a writer";
  }
  EXPECT_EQ(opening.get(), path + " is not a regular file");
}

}  // namespace
}  // namespace kestan::testing
