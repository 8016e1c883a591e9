// A handle passed to another process as the platform passes native handles:
// its descriptor duplicated, its integers copied.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "child_process.h"
#include "module_fixture.h"
#include "platform/handle_passing.h"
#include "process_resources.h"

namespace {

using testing_support::ChildProcess;

constexpr std::uint32_t kPage = 4096;

// The socket pair is opened before any fork, so parent and children share both ends. Handles
// travel from parent_socket() to child_socket(), and single bytes travel back to tell the other
// side that it may go on.
class CrossProcessTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
  }
  void TearDown() override {
    close(sockets_[0]);
    close(sockets_[1]);
    ModuleTest::TearDown();
  }
  int parent_socket() const { return sockets_[0]; }
  int child_socket() const { return sockets_[1]; }

  void send(ZelClientBuffer* b) {
    ASSERT_EQ(native_handle_send(parent_socket(), reinterpret_cast<const native_handle_t*>(b)), 0);
  }
  // The caller owns the result: close its descriptors first, then delete the record, since closing
  // reads the descriptors from it.
  ZelClientBuffer* receive() {
    native_handle_t* handle = nullptr;
    EXPECT_EQ(native_handle_receive(child_socket(), &handle), 0);
    return reinterpret_cast<ZelClientBuffer*>(handle);
  }
  // One byte back to the parent, so that it waits for the child's writes.
  void signal_parent() { ASSERT_EQ(write(child_socket(), "!", 1), 1); }
  // Blocks until the byte arrives, which orders the child's writes to the region before the
  // parent's reads.
  void wait_for_child() {
    char byte;
    ASSERT_EQ(read(parent_socket(), &byte, 1), 1);
  }

  buffer_handle_t h(ZelClientBuffer* b) { return reinterpret_cast<buffer_handle_t>(b); }
  // Skips the header page. Valid only where base is a mapping of this process, so a received copy
  // must be registered first.
  std::uint8_t* pixels(ZelClientBuffer* b) { return static_cast<std::uint8_t*>(b->base) + kPage; }

 private:
  int sockets_[2] = {-1, -1};
};

TEST_F(CrossProcessTest, ReceiverRegistersDrawsAndUploadsItsOwnRectangle) {
  ZelClientBuffer* b = allocate(32, 16, 1, 0x33);
  pixels(b)[0] = 0x11;
  void* vaddr = nullptr;
  // The parent keeps a rectangle of its own pending across the child's work.
  ASSERT_EQ(module()->lock(module(), h(b), 0x33, 0, 0, 1, 1, &vaddr), 0);
  const std::uint64_t id = b->hostId;
  const void* parent_base = b->base;
  // Sent while the 1x1 lock is pending, so the copy carries that rectangle along.
  send(b);

  ChildProcess child([&] {
    // The fork copied the parent's recorded calls; without this they would count as the child's.
    recording::reset();
    ZelClientBuffer* copy = receive();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->numFds, 1);
    // createdBuf still names the sender's record. The child was forked with that record in its
    // memory, so the copy lies at another address.
    EXPECT_NE(copy->createdBuf, copy);
    EXPECT_EQ(copy->base, parent_base) << "the sender's values, until registration";
    EXPECT_EQ(copy->pid, 0);
    EXPECT_EQ(copy->lockWidth, 1) << "the sender's pending rectangle travels along";

    ASSERT_EQ(module()->registerBuffer(module(), h(copy)), 0);
    EXPECT_EQ(copy->pid, getpid()) << "the process id of the child, not the parent";
    void* pixels_here = nullptr;
    // Left 4, top 2, width 3, height 5. The address returned is that of the buffer's first pixel,
    // not of the rectangle, so the first byte drawn is at (2 * 32 + 4) * 4 = 272.
    ASSERT_EQ(module()->lock(module(), h(copy), 0x33, 4, 2, 3, 5, &pixels_here), 0);
    auto* p = static_cast<std::uint8_t*>(pixels_here);
    EXPECT_EQ(p[0], 0x11) << "the pixels the parent wrote";
    for (int row = 2; row < 7; ++row) std::memset(p + (row * 32 + 4) * 4, 0xC0 + row, 3 * 4);
    ASSERT_EQ(module()->unlock(module(), h(copy)), 0);

    auto sent = transport().calls_named("ctlUpdateBuffer");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, id);
    EXPECT_EQ(sent[0].args, (std::vector<std::int64_t>{4, 2, 3, 5, 0x1908, 0x1401}));
    // The upload is packed: 5 rows of 3 * 4 = 12 bytes, 60 in all, without the rest of each
    // 128-byte row.
    std::vector<std::uint8_t> expected;
    for (int row = 2; row < 7; ++row) expected.insert(expected.end(), 12, 0xC0 + row);
    EXPECT_EQ(sent[0].bytes, expected);

    void* mapping = copy->base;
    ASSERT_EQ(module()->unregisterBuffer(module(), h(copy)), 0);
    EXPECT_FALSE(testing_support::address_is_mapped(mapping));
    EXPECT_EQ(transport().calls_named("ctlRegisterBuffer").size(), 1u);
    EXPECT_EQ(transport().calls_named("ctlUnregisterBuffer").size(), 1u);
    native_handle_close(reinterpret_cast<native_handle_t*>(copy));
    native_handle_delete(reinterpret_cast<native_handle_t*>(copy));
    signal_parent();
  });
  wait_for_child();
  EXPECT_EQ(child.wait(), 0);

  EXPECT_EQ(pixels(b)[(2 * 32 + 4) * 4], 0xC2) << "the child's writes are in the region";
  EXPECT_EQ(b->lockWidth, 1) << "the parent's rectangle is its own";
  ASSERT_EQ(module()->unlock(module(), h(b)), 0);
  auto sent = transport().calls_named("ctlUpdateBuffer");
  ASSERT_EQ(sent.size(), 1u);
  // Width 1 is the parent's own rectangle; the child's was 3 wide.
  EXPECT_EQ(sent[0].args[2], 1);
  release(b);
}

TEST_F(CrossProcessTest, UnregisteredCopyIsRefusedEvenAtTheAllocatorsAddress) {
  // Two processes forked from one parent: the sibling that receives may well
  // place its copy where the allocating sibling's record is.
  ChildProcess allocator_child([&] {
    ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
    send(b);
    char byte;
    // Keeps the allocating process and its buffer alive until the receiver is done.
    ASSERT_EQ(read(parent_socket(), &byte, 1), 1);
    release(b);
  });
  ChildProcess receiver([&] {
    ZelClientBuffer* copy = receive();
    ASSERT_NE(copy, nullptr);
    // Starts non-null, so that the check below proves that a refused lock clears it.
    void* vaddr = &vaddr;
    EXPECT_EQ(module()->lock(module(), h(copy), 0x33, 0, 0, 1, 1, &vaddr), -EINVAL);
    EXPECT_EQ(vaddr, nullptr);
    // Sets a pending rectangle by hand, so unlock would have something to upload if it looked at
    // the rectangle alone.
    copy->lockWidth = copy->lockHeight = 1;
    EXPECT_EQ(module()->unlock(module(), h(copy)), 0);
    EXPECT_TRUE(transport().calls_named("ctlUpdateBuffer").empty());
    signal_parent();
  });
  EXPECT_EQ(receiver.wait(), 0);
  // Sent once the receiver has ended, so the allocating child's read returns even if the receiver
  // stopped before its own signal.
  ASSERT_EQ(write(child_socket(), "!", 1), 1);
  EXPECT_EQ(allocator_child.wait(), 0);
}

// Where descriptor 0 is free, the region may land on it; it must still reach
// the receiver as a descriptor, not as the number 0, which there names a file
// of the receiver's own.
TEST_F(CrossProcessTest, RegionAllocatedOnDescriptorZeroReachesTheReceiver) {
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);
  ZelClientBuffer* b = allocate(32, 16, 1, 0x33);
  // Descriptor 0 is put back before the handle is sent; the region must not depend on that number
  // by then.
  dup2(saved_stdin, 0);
  close(saved_stdin);
  pixels(b)[5] = 0x5A;
  send(b);

  ChildProcess child([&] {
    // The receiver's own descriptor 0: a file as large as the region, all zero.
    const int other = memfd_create("not-the-region", 0);
    // Made as large as the region, so mapping the wrong file would succeed and show zeros instead
    // of 0x5A.
    ASSERT_EQ(ftruncate(other, b->size), 0);
    ASSERT_EQ(dup2(other, 0), 0);
    ZelClientBuffer* copy = receive();
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(module()->registerBuffer(module(), h(copy)), 0);
    void* vaddr = nullptr;
    ASSERT_EQ(module()->lock(module(), h(copy), 0x33, 0, 0, 32, 16, &vaddr), 0);
    EXPECT_EQ(static_cast<std::uint8_t*>(vaddr)[5], 0x5A) << "the sender's pixels";
    static_cast<std::uint8_t*>(vaddr)[6] = 0xA5;
    ASSERT_EQ(module()->unlock(module(), h(copy)), 0);
    ASSERT_EQ(module()->unregisterBuffer(module(), h(copy)), 0);
    native_handle_close(reinterpret_cast<native_handle_t*>(copy));
    native_handle_delete(reinterpret_cast<native_handle_t*>(copy));
    signal_parent();
  });
  wait_for_child();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(pixels(b)[6], 0xA5) << "the receiver drew into the region";
  release(b);
}

TEST_F(CrossProcessTest, HandleWithDescriptorZeroTravelsAsIntegers) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  ZelClientBuffer as_zero = *b;
  as_zero.fd = 0;
  as_zero.numFds = 0;
  // The descriptor slot is counted as an integer instead: 0 + 19 covers the same 19 slots as 1 +
  // 18.
  as_zero.numInts = 19;
  send(&as_zero);
  ZelClientBuffer* copy = receive();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->numFds, 0);
  EXPECT_EQ(copy->fd, 0);
  // With no descriptor to duplicate, nothing is renumbered on the way and the record arrives byte
  // for byte.
  EXPECT_EQ(std::memcmp(copy, &as_zero, sizeof as_zero), 0);
  // Deleted without closing, because numFds is 0 and the record holds no descriptor.
  native_handle_delete(reinterpret_cast<native_handle_t*>(copy));
  release(b);
}

}  // namespace
