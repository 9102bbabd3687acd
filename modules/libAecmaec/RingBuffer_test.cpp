/*
 * Tests the ring buffer at the places where its positions meet the end of the array: reads and
 * writes that wrap, a reader resting at the end, and moves clamped in both directions. The fixture
 * owns one buffer, which each test sizes through Make and TearDown frees. Small traced cases come
 * first, followed by null and overflow handling, and a random run compares the buffer with a deque
 * at each step.
 */
#include "modules/libAecmaec/RingBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace zomirel {
namespace ring_buffer_test {

class RingBufferTest : public ::testing::Test {
 protected:
  // Init comes straight after Create because Create does not set the positions.
  void Make(size_t count, size_t size) {
    ASSERT_EQ(RingBuffer_Create(&buffer_, count, size), 0);
    ASSERT_EQ(RingBuffer_Init(buffer_), 0);
  }
  void TearDown() override {
    // buffer_ is still null when Create failed, and Free would then return -1.
    if (buffer_ != nullptr) {
      EXPECT_EQ(RingBuffer_Free(buffer_), 0);
    }
  }
  RingBuffer* buffer_ = nullptr;
};

TEST_F(RingBufferTest, WrappedReadCopiesBothPartsInOrder) {
  Make(4, sizeof(int16_t));
  const int16_t first[3] = {1, 2, 3};
  const int16_t second[3] = {4, 5, 6};
  EXPECT_EQ(RingBuffer_Write(buffer_, first, 3), 3u);
  int16_t copy[4] = {0, 0, 0, 0};
  void* out = nullptr;
  EXPECT_EQ(RingBuffer_Read(buffer_, &out, copy, 2), 2u);
  // The positions are read 2 and write 3 before this call. One slot is left before the end, so 4
  // goes into slot 3 and 5 and 6 into slots 0 and 1, which leaves write_pos at 2.
  EXPECT_EQ(RingBuffer_Write(buffer_, second, 3), 3u);
  EXPECT_EQ(buffer_->rw_wrap, 1);
  EXPECT_EQ(RingBuffer_AvailableRead(buffer_), 4u);
  EXPECT_EQ(RingBuffer_AvailableWrite(buffer_), 0u);
  EXPECT_EQ(RingBuffer_Write(buffer_, second, 1), 0u) << "full";

  // Two elements lie before the end and two after it, so the result has to come through copy.
  EXPECT_EQ(RingBuffer_Read(buffer_, &out, copy, 4), 4u);
  EXPECT_EQ(out, static_cast<void*>(copy));
  EXPECT_EQ(std::vector<int16_t>(copy, copy + 4), (std::vector<int16_t>{3, 4, 5, 6}));
  EXPECT_EQ(RingBuffer_AvailableRead(buffer_), 0u);
  EXPECT_EQ(buffer_->rw_wrap, 0);
}

TEST_F(RingBufferTest, ContiguousReadPointsIntoTheBuffer) {
  Make(8, sizeof(int32_t));
  const int32_t values[5] = {10, 20, 30, 40, 50};
  ASSERT_EQ(RingBuffer_Write(buffer_, values, 5), 5u);
  int32_t copy[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
  void* out = nullptr;
  EXPECT_EQ(RingBuffer_Read(buffer_, &out, copy, 3), 3u);
  EXPECT_EQ(out, RingBuffer_GetData(buffer_));
  EXPECT_EQ(static_cast<int32_t*>(out)[2], 30);
  for (int32_t v : copy) EXPECT_EQ(v, -7) << "copy buffer untouched";
  // Asking for more than is there reads what there is.
  EXPECT_EQ(RingBuffer_Read(buffer_, &out, copy, 100), 2u);
  // The first read left read_pos at 3, so out now starts at the fourth value.
  EXPECT_EQ(static_cast<int32_t*>(out)[0], 40);
}

TEST_F(RingBufferTest, MoveReadPtrIsClampedBothWays) {
  Make(4, 1);
  const char c[1] = {'x'};
  ASSERT_EQ(RingBuffer_Write(buffer_, c, 1), 1u);
  // One element is readable and three slots are free, so -10 is cut to -3. Position 0 - 3 plus the
  // capacity of 4 is 1, now a lap behind the writer.
  EXPECT_EQ(RingBuffer_MoveReadPtr(buffer_, -10), -3);
  EXPECT_EQ(RingBuffer_AvailableRead(buffer_), 4u);
  EXPECT_EQ(buffer_->read_pos, 1u);
  EXPECT_EQ(buffer_->rw_wrap, 1);
  // Position 1 + 4 = 5 lies past the end and comes back to 1, this time on the writer's lap with
  // nothing left to read.
  EXPECT_EQ(RingBuffer_MoveReadPtr(buffer_, 10), 4);
  EXPECT_EQ(RingBuffer_AvailableRead(buffer_), 0u);
  EXPECT_EQ(RingBuffer_AvailableWrite(buffer_), 4u);
}

TEST_F(RingBufferTest, ReadPositionAtTheEndDoesNotWrap) {
  Make(4, 1);
  const char data[4] = {'a', 'b', 'c', 'd'};
  // Writer and reader both stop at position 4, one past the last slot, and the lap flag does not
  // change.
  ASSERT_EQ(RingBuffer_Write(buffer_, data, 4), 4u);
  EXPECT_EQ(RingBuffer_MoveReadPtr(buffer_, 4), 4);
  EXPECT_EQ(buffer_->read_pos, 4u);
  EXPECT_EQ(RingBuffer_AvailableRead(buffer_), 0u);
  // The next write starts over at 0 and the read follows it there.
  ASSERT_EQ(RingBuffer_Write(buffer_, data, 2), 2u);
  char copy[4] = {};
  void* out = nullptr;
  // With read_pos at 4 no element lies before the end, so this read takes the wrapped path and
  // fills copy from slots 0 and 1.
  EXPECT_EQ(RingBuffer_Read(buffer_, &out, copy, 2), 2u);
  EXPECT_EQ(static_cast<char*>(out)[0], 'a');
  EXPECT_EQ(static_cast<char*>(out)[1], 'b');
}

TEST_F(RingBufferTest, NullArgumentsChangeNothing) {
  Make(4, 2);
  const int16_t v[2] = {1, 2};
  int16_t copy[2] = {};
  void* out = nullptr;
  EXPECT_EQ(RingBuffer_Write(buffer_, nullptr, 2), 0u);
  EXPECT_EQ(RingBuffer_AvailableRead(buffer_), 0u);
  ASSERT_EQ(RingBuffer_Write(buffer_, v, 2), 2u);
  // A refused read must not consume anything; both elements are still counted below.
  EXPECT_EQ(RingBuffer_Read(buffer_, nullptr, copy, 2), 0u);
  EXPECT_EQ(RingBuffer_Read(buffer_, &out, nullptr, 2), 0u);
  EXPECT_EQ(RingBuffer_AvailableRead(buffer_), 2u);

  EXPECT_EQ(RingBuffer_Read(nullptr, &out, copy, 2), 0u);
  EXPECT_EQ(RingBuffer_Write(nullptr, v, 2), 0u);
  EXPECT_EQ(RingBuffer_MoveReadPtr(nullptr, 1), 0);
  EXPECT_EQ(RingBuffer_AvailableRead(nullptr), 0u);
  EXPECT_EQ(RingBuffer_AvailableWrite(nullptr), 0u);
  EXPECT_EQ(RingBuffer_GetData(nullptr), nullptr);
  EXPECT_EQ(RingBuffer_Init(nullptr), -1);
  EXPECT_EQ(RingBuffer_Free(nullptr), -1);
  EXPECT_EQ(RingBuffer_Create(nullptr, 4, 2), -1);
}

TEST(RingBufferCreateTest, SizeThatOverflowsIsRefusedAndLeavesNoDanglingHandle) {
  // The non-null start value shows that Create itself wrote the null.
  RingBuffer* buffer = reinterpret_cast<RingBuffer*>(0x1);
  // With a 64-bit size_t the product is 2^63 * 4, which wraps to 0, so an unchecked allocation
  // would ask for no bytes at all.
  EXPECT_EQ(RingBuffer_Create(&buffer, SIZE_MAX / 2 + 1, 4), -1);
  EXPECT_EQ(buffer, nullptr);
}

// Random writes, reads and moves against a queue model: contents and counts
// agree at every step, including across many laps.
TEST_F(RingBufferTest, AgreesWithAQueueModel) {
  // With transfers of up to 8 elements, 13 slots let the positions cross the end at many different
  // offsets.
  constexpr size_t kCapacity = 13;
  Make(kCapacity, sizeof(int32_t));
  std::deque<int32_t> model;     // readable elements in order
  std::vector<int32_t> history;  // everything ever written, for moves back
  size_t read_index = 0;         // index in history of the next readable
  // The fixed seed repeats the same operations on each run, so a failing step can be reproduced.
  std::mt19937 rng(7);
  int32_t next = 0;
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    if (op == 0) {
      std::vector<int32_t> v(rng() % 9);
      for (auto& x : v) x = next++;
      const size_t written = RingBuffer_Write(buffer_, v.data(), v.size());
      ASSERT_EQ(written, std::min(v.size(), kCapacity - model.size()));
      for (size_t i = 0; i < written; ++i) {
        model.push_back(v[i]);
        history.push_back(v[i]);
      }
      // Numbers that did not fit are handed out again, which keeps the stored values consecutive.
      next = history.empty() ? 0 : history.back() + 1;
    } else if (op == 1) {
      const size_t want = rng() % 9;
      // The extra element gives data() a real pointer even when want is 0.
      std::vector<int32_t> copy(want + 1);
      void* out = nullptr;
      const size_t got = RingBuffer_Read(buffer_, &out, copy.data(), want);
      ASSERT_EQ(got, std::min(want, model.size()));
      for (size_t i = 0; i < got; ++i) {
        ASSERT_EQ(static_cast<int32_t*>(out)[i], model.front()) << "step " << step;
        model.pop_front();
      }
      read_index += got;
    } else {
      const int32_t move = static_cast<int32_t>(rng() % 11) - 5;
      const int32_t moved = RingBuffer_MoveReadPtr(buffer_, move);
      // A forward move stops at what is readable, a backward one at the free slots or the start of
      // history, whichever is nearer.
      const int32_t expected =
          std::max(std::min(move, static_cast<int32_t>(model.size())),
                   -static_cast<int32_t>(std::min(kCapacity - model.size(), read_index)));
      if (move < 0 && read_index < kCapacity - model.size()) {
        // Moving back before the first write reaches cleared slots; only
        // compare counts there.
        ASSERT_EQ(moved, std::max(move, -static_cast<int32_t>(kCapacity - model.size())));
        // The reader may now stand before elements the model does not know, so buffer and model
        // both start again from empty.
        model.clear();
        history.clear();
        ASSERT_EQ(RingBuffer_Init(buffer_), 0);
        read_index = 0;
        continue;
      }
      ASSERT_EQ(moved, expected);
      read_index = static_cast<size_t>(static_cast<int64_t>(read_index) + moved);
      // The readable elements are the tail of history from read_index on, so a move back brings
      // elements already read into the model again.
      model.assign(history.begin() + static_cast<std::ptrdiff_t>(read_index), history.end());
    }
    ASSERT_EQ(RingBuffer_AvailableRead(buffer_), model.size());
    ASSERT_EQ(RingBuffer_AvailableWrite(buffer_), kCapacity - model.size());
  }
}

}  // namespace
}  // namespace zomirel
