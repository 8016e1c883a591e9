// What a caller sees of native handles, as the platform's libcutils behaves:
// the same table passes against the stand-in and, in the platform preset,
// against Debian's build of the real library.
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Neither 0 nor EINVAL, so a call that clears errno is noticed as well as one that sets it.
constexpr int kUntouched = 4321;  // errno before each call

// fcntl sets errno when the descriptor is closed, so a test must check errno before it calls this.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(NativeHandleTest, CreateRefusesCountsOutsideItsLimitsWithEinval) {
  // Both limits are 1024 inclusive, and each count is tried one past its limit and one below zero
  // while the other stays valid.
  struct Case {
    int fds, ints;
    bool made;
  } cases[] = {{0, 0, true},     {1, 18, true},     {1024, 1024, true},
               {-1, 0, false},   {0, -1, false},    {1025, 0, false},
               {0, 1025, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fds << " descriptors, " << c.ints << " integers");
    errno = kUntouched;
    native_handle_t* handle = native_handle_create(c.fds, c.ints);
    ASSERT_EQ(handle != nullptr, c.made);
    if (handle == nullptr) {
      EXPECT_EQ(errno, EINVAL);
      continue;
    }
    EXPECT_EQ(errno, kUntouched);
    // The version field holds the size of the fixed header, without the data words behind it.
    EXPECT_EQ(handle->version, static_cast<int>(sizeof(native_handle_t)));
    EXPECT_EQ(handle->numFds, c.fds);
    EXPECT_EQ(handle->numInts, c.ints);
    EXPECT_EQ(native_handle_delete(handle), 0);
  }
}

// Whoever fills a handle must fill every word: a new one holds what its
// memory held before.
TEST(NativeHandleTest, CreateDoesNotClearTheDataWords) {
  native_handle_t* first = native_handle_create(0, 16);
  ASSERT_NE(first, nullptr);
  // Freeing this block and at once asking for the same size should bring the same memory back,
  // with the pattern still in it.
  for (int i = 0; i < 16; ++i) first->data[i] = 0x5A5A5A5A;
  native_handle_delete(first);
  native_handle_t* second = native_handle_create(0, 16);
  ASSERT_NE(second, nullptr);
  int nonzero = 0;
  for (int i = 0; i < 16; ++i) nonzero += second->data[i] != 0;
  // One surviving word is enough, because the allocator may overwrite part of a freed block with
  // its own bookkeeping.
  EXPECT_GT(nonzero, 0);
  native_handle_delete(second);
}

TEST(NativeHandleTest, CloseAndDeleteKeepErrnoAndRefuseARecordOfAnotherVersion) {
  enum class Call { kClose, kDelete };
  struct Case {
    const char* what;
    Call call;
    bool null;
    int version;  // 0: the record's own
    int status;
    bool fds_open_after;
  } cases[] = {
      {"close of null", Call::kClose, true, 0, 0, true},
      {"delete of null", Call::kDelete, true, 0, 0, true},
      {"close", Call::kClose, false, 0, 0, false},
      {"close, version 13", Call::kClose, false, 13, -EINVAL, true},
      {"close, version 0", Call::kClose, false, -1, -EINVAL, true},
      {"delete, version 13", Call::kDelete, false, 13, -EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The null rows make a handle too, so that its descriptors can be seen to stay open.
    native_handle_t* handle = native_handle_create(2, 1);
    ASSERT_NE(handle, nullptr);
    // Descriptors come first in data and integers after them, so words 0 and 1 are descriptors and
    // word 2 is the integer. Duplicates of stdout can be closed without losing stdout itself.
    handle->data[0] = dup(1);
    handle->data[1] = dup(1);
    handle->data[2] = 7;
    // Since 0 in the table means no change, a negative entry stands for version 0: -1 stores 0,
    // while 13 stores 13.
    if (c.version != 0) handle->version = c.version < 0 ? 0 : c.version;
    native_handle_t* argument = c.null ? nullptr : handle;
    errno = kUntouched;
    // No row deletes a valid record, because the handle is still read after the call.
    const int status =
        c.call == Call::kClose ? native_handle_close(argument) : native_handle_delete(argument);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(errno, kUntouched);
    EXPECT_EQ(is_open(handle->data[0]) && is_open(handle->data[1]), c.fds_open_after);
    // A refused record is left whole: it can still be closed and deleted.
    handle->version = sizeof(native_handle_t);
    EXPECT_EQ(handle->data[2], 7);
    // Deleting a handle frees its memory but closes no descriptor, so those still open are closed
    // here first. After the plain close row there are none.
    for (int i = 0; i < 2; ++i)
      if (is_open(handle->data[i])) close(handle->data[i]);
    EXPECT_EQ(native_handle_delete(handle), 0);
  }
}

TEST(NativeHandleTest, CloseOfDescriptorsAlreadyClosedKeepsErrno) {
  native_handle_t* handle = native_handle_create(1, 0);
  ASSERT_NE(handle, nullptr);
  handle->data[0] = dup(1);
  ASSERT_EQ(native_handle_close(handle), 0);
  errno = kUntouched;
  // The first close leaves the old number in data[0], so this one tries a descriptor that is no
  // longer open. That failure must show neither in the result nor in errno.
  EXPECT_EQ(native_handle_close(handle), 0) << "its descriptor is closed already";
  EXPECT_EQ(errno, kUntouched);
  EXPECT_EQ(native_handle_delete(handle), 0);
}

}  // namespace
