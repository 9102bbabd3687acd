#include "basic/utils/ZoCByteStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_stream_buffer.h"

namespace zomirel {
namespace zo_c_byte_stream_test {

std::vector<uint8_t> Unread(const ZoCByteStream& s) {
  return std::vector<uint8_t>(s.Data(), s.Data() + s.Length());
}

TEST(ZoCByteStreamTest, BigEndianWritesAndReads) {
  ZoCByteStream s;
  s.WriteUInt8(0xAB);
  s.WriteUInt16BE(0x0102);
  s.WriteUInt32BE(258);
  s.WriteUInt64BE(0x0102030405060708ull);
  s.WriteBytes("xy", 2);
  const std::vector<uint8_t> expected = {0xAB, 0x01, 0x02, 0x00, 0x00, 0x01, 0x02, 0x01, 0x02,
                                         0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'x',  'y'};
  EXPECT_EQ(Unread(s), expected);

  EXPECT_EQ(s.ReadUInt8(), 0xAB);
  EXPECT_EQ(s.ReadUInt16BE(), 0x0102);
  EXPECT_EQ(s.ReadUInt32BE(), 258u);
  EXPECT_EQ(s.Length(), 10u);
  EXPECT_EQ(s.ReadUInt64BE(), 0x0102030405060708ull);
  EXPECT_EQ(s.Length(), 2u);

  // Top bits set survive both ways (no sign extension anywhere).
  ZoCByteStream high;
  high.WriteUInt16BE(0xFFFE);
  high.WriteUInt32BE(0xFEDCBA98u);
  high.WriteUInt64BE(0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(high.ReadUInt16BE(), 0xFFFE);
  EXPECT_EQ(high.ReadUInt32BE(), 0xFEDCBA98u);
  EXPECT_EQ(high.ReadUInt64BE(), 0xFFFFFFFFFFFFFFFEull);

  uint8_t raw[8];
  ZoCByteStream::PutUInt64BE(raw, 0x1122334455667788ull);
  EXPECT_EQ(raw[0], 0x11);
  EXPECT_EQ(ZoCByteStream::GetUInt32BE(raw + 4), 0x55667788u);
  EXPECT_EQ(ZoCByteStream::GetUInt16BE(raw + 2), 0x3344);
}

TEST(ZoCByteStreamTest, ShortReadReturnsZeroAndConsumesNothing) {
  const uint8_t three[] = {0x01, 0x02, 0x03};
  ZoCByteStream s(three, 3);
  EXPECT_EQ(s.ReadUInt64BE(), 0u);
  EXPECT_EQ(s.ReadUInt32BE(), 0u);
  EXPECT_EQ(s.Length(), 3u);
  EXPECT_EQ(s.ReadUInt16BE(), 0x0102);
  EXPECT_EQ(s.ReadUInt16BE(), 0u);
  EXPECT_EQ(s.ReadUInt8(), 0x03);
  EXPECT_EQ(s.ReadUInt8(), 0u);
  EXPECT_EQ(s.Length(), 0u);

  ZoCByteStream none;
  EXPECT_EQ(none.ReadUInt32BE(), 0u);
  EXPECT_EQ(none.Data(), nullptr);
}

TEST(ZoCByteStreamTest, OwnedGrowthDoublesTheNeededLength) {
  ZoCByteStream s;
  s.WriteUInt8(1);
  EXPECT_EQ(s.Capacity(), 2u);
  s.WriteUInt8(2);
  EXPECT_EQ(s.Capacity(), 4u);
  s.WriteUInt8(3);
  EXPECT_EQ(s.Capacity(), 4u);
  s.WriteUInt8(4);  // strict test: the fourth byte needs a fifth spare
  EXPECT_EQ(s.Capacity(), 8u);

  // Growth moves only the unread bytes to the front.
  s.ReadUInt16BE();
  s.WriteUInt8(5);
  s.WriteUInt16BE(0x0607);
  EXPECT_EQ(s.Offset(), 2u);
  EXPECT_EQ(s.Capacity(), 8u);
  s.WriteUInt8(8);
  EXPECT_EQ(s.Offset(), 0u);
  EXPECT_EQ(s.Capacity(), 12u);
  EXPECT_EQ(Unread(s), (std::vector<uint8_t>{3, 4, 5, 6, 7, 8}));

  ZoCByteStream sized(5);
  EXPECT_EQ(sized.Capacity(), 6u);
  EXPECT_EQ(sized.FreeSpace(), 6u);
}

TEST(ZoCByteStreamTest, AttachedWriteStaysInPlaceUntilItOutgrowsTheStorage) {
  uint8_t storage[16];
  std::memset(storage, 0xEE, sizeof(storage));
  ZoCByteStream s;
  s.AttachForWrite(storage, sizeof(storage));
  for (uint8_t i = 0; i < 15; ++i) s.WriteUInt8(i);
  EXPECT_TRUE(s.IsAttachedTo(storage));
  EXPECT_EQ(s.Data(), storage);
  EXPECT_EQ(storage[14], 14);
  EXPECT_EQ(storage[15], 0xEE);

  s.WriteUInt8(15);
  EXPECT_FALSE(s.IsAttached());
  EXPECT_FALSE(s.IsAttachedTo(storage));
  EXPECT_EQ(s.Capacity(), 32u);
  EXPECT_EQ(s.Length(), 16u);
  EXPECT_EQ(storage[15], 0xEE);  // the attached bytes are left alone
  EXPECT_EQ(s.Data()[15], 15);
  for (uint8_t i = 0; i < 15; ++i) EXPECT_EQ(storage[i], i);
}

TEST(ZoCByteStreamTest, AttachedReadAndReset) {
  std::vector<uint8_t> owner = {0, 0, 0, 7, 9};
  ZoCByteStream s;
  s.AttachForRead(owner.data(), static_cast<uint32_t>(owner.size()));
  EXPECT_EQ(s.ReadUInt32BE(), 7u);
  EXPECT_EQ(s.Data(), owner.data() + 4);
  // Writing must not touch the reader's storage.
  s.WriteUInt8(1);
  EXPECT_FALSE(s.IsAttached());
  EXPECT_EQ(Unread(s), (std::vector<uint8_t>{9, 1}));

  s.AttachForRead(owner.data(), 5);
  s.Reset();
  EXPECT_EQ(s.Data(), nullptr);
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Capacity(), 0u);
  EXPECT_FALSE(s.IsAttached());
  EXPECT_EQ(owner[4], 9);  // still alive and intact (ASan would see a free)
}

TEST(ZoCByteStreamTest, AssignCopiesWithASpareZero) {
  ZoCByteStream s;
  s.Assign("abc", 3);
  EXPECT_EQ(s.Length(), 3u);
  EXPECT_EQ(s.Capacity(), 4u);
  EXPECT_EQ(s.Data()[3], 0);

  s.Assign("abc", 0);
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Data(), nullptr);
  s.Assign(nullptr, 4);
  EXPECT_EQ(s.Data(), nullptr);

  // From its own bytes: the copy is made before the old storage goes.
  s.Assign("hello", 5);
  s.Assign(s.Data() + 1, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Data()), s.Length()), "ell");
}

TEST(ZoCByteStreamTest, ReadStreamAndReadIntoTakeAtMostTheUnreadBytes) {
  ZoCByteStream s("wxyz", 4);
  std::unique_ptr<ZoCByteStream> part = s.ReadStream(10);
  EXPECT_EQ(part->Length(), 4u);
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(part->ReadUInt32BE(), 0x7778797Au);

  ZoCByteStream t("abcdef", 6);
  ZoCByteStream into;
  t.ReadInto(2, &into);
  EXPECT_EQ(Unread(into), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(t.Length(), 4u);
  t.ReadInto(3, &t);  // keeps just the next three
  EXPECT_EQ(Unread(t), (std::vector<uint8_t>{'c', 'd', 'e'}));
}

TEST(ZoCByteStreamTest, CopiesAndMovesKeepOnlyTheUnreadBytes) {
  ZoCByteStream s("abcdef", 6);
  s.Skip(2);
  ZoCByteStream copy(s);
  EXPECT_EQ(copy.Offset(), 0u);
  EXPECT_EQ(copy.Capacity(), 5u);
  EXPECT_EQ(Unread(copy), (std::vector<uint8_t>{'c', 'd', 'e', 'f'}));
  EXPECT_EQ(copy.Data()[4], 0);

  ZoCByteStream assigned;
  assigned = s;
  EXPECT_EQ(Unread(assigned), Unread(s));
  ZoCByteStream& same = assigned;
  assigned = same;  // self-copy keeps the bytes
  EXPECT_EQ(Unread(assigned), Unread(s));

  ZoCByteStream moved(std::move(s));
  EXPECT_EQ(Unread(moved), (std::vector<uint8_t>{'c', 'd', 'e', 'f'}));
  EXPECT_EQ(s.Data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(s.Length(), 0u);

  // A moved attached stream stays attached to the same storage.
  uint8_t storage[8] = {};
  ZoCByteStream attached;
  attached.AttachForWrite(storage, 8);
  ZoCByteStream taken;
  taken = std::move(attached);
  EXPECT_TRUE(taken.IsAttachedTo(storage));
  EXPECT_FALSE(attached.IsAttached());  // NOLINT(bugprone-use-after-move)

  ZoCByteStream empty;
  ZoCByteStream empty_copy(empty);
  EXPECT_EQ(empty_copy.Data(), nullptr);
}

// Skipping past the unread bytes would put the offset outside the storage,
// after which FreeSpace wraps and writes land beyond it.
TEST(ZoCByteStreamTest, SkipClampsToTheUnreadBytes) {
  ZoCByteStream s("abcde", 5);
  EXPECT_EQ(s.Skip(2), 2u);
  EXPECT_EQ(s.Skip(100), 3u);
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Offset(), 5u);
  EXPECT_EQ(s.FreeSpace(), 1u);
  s.WriteUInt32BE(0x01020304);
  EXPECT_EQ(s.ReadUInt32BE(), 0x01020304u);
}

TEST(ZoCByteStreamTest, CommitWriteMakesDirectWritesReadable) {
  ZoCByteStream s(8);
  s.WriteUInt8(0xAA);
  ASSERT_GE(s.FreeSpace(), 3u);
  std::memcpy(s.Data() + s.Length(), "\x01\x02\x03", 3);
  EXPECT_TRUE(s.CommitWrite(3));
  EXPECT_EQ(Unread(s), (std::vector<uint8_t>{0xAA, 1, 2, 3}));
  EXPECT_TRUE(s.CommitWrite(0));
  EXPECT_EQ(s.Length(), 4u);
}

// A length that cannot be held in 32 bits refuses the write instead of
// wrapping to a small storage and writing past it.
TEST(ZoCByteStreamTest, WriteThatWouldOverflowThirtyTwoBitsFails) {
  uint8_t byte = 0;
  ZoCByteStream s;
  // The stream is told of far more bytes than exist; the refusal happens
  // before anything is read or written.
  s.AttachForRead(&byte, std::numeric_limits<uint32_t>::max() - 1);
  EXPECT_FALSE(s.WriteUInt8(1));
  EXPECT_FALSE(s.CommitWrite(2));
  EXPECT_EQ(s.Length(), std::numeric_limits<uint32_t>::max() - 1);
  EXPECT_TRUE(s.IsAttachedTo(&byte));
}

TEST(ZoCByteStreamTest, PacketWrittenIntoACopyOnWriteBuffer) {
  // Fits: written in place, only the size is published.
  ZoCopyOnWriteBuffer packet;
  ZoCByteStream s;
  ASSERT_TRUE(zof_attach_stream_to_buffer(&s, &packet, 16));
  const uint8_t* storage = packet.cdata();
  s.WriteUInt32BE(0xCAFEBABE);
  s.WriteUInt16BE(7);
  ASSERT_TRUE(zof_commit_stream_to_buffer(s, &packet));
  EXPECT_EQ(packet.cdata(), storage);
  EXPECT_EQ(packet, ZoCopyOnWriteBuffer("\xCA\xFE\xBA\xBE\x00\x07", 6));

  // The last write needs the spare byte, so the stream moves to storage of
  // its own while the length still fits the buffer; committing copies the
  // bytes instead of publishing a size over bytes never written there.
  ZoCopyOnWriteBuffer full;
  ZoCByteStream t;
  ASSERT_TRUE(zof_attach_stream_to_buffer(&t, &full, 8));
  t.WriteUInt32BE(0x01020304);
  EXPECT_TRUE(t.IsAttachedTo(full.cdata()));
  t.WriteUInt32BE(0x05060708);
  EXPECT_FALSE(t.IsAttachedTo(full.cdata()));
  ASSERT_TRUE(zof_commit_stream_to_buffer(t, &full));
  EXPECT_EQ(full, ZoCopyOnWriteBuffer("\x01\x02\x03\x04\x05\x06\x07\x08", 8));

  // Far past it: every byte arrives.
  ZoCopyOnWriteBuffer big;
  ZoCByteStream v;
  ASSERT_TRUE(zof_attach_stream_to_buffer(&v, &big, 4));
  for (uint32_t i = 0; i < 5; ++i) v.WriteUInt32BE(i);
  ASSERT_TRUE(zof_commit_stream_to_buffer(v, &big));
  ASSERT_EQ(big.size(), 20u);
  ZoCByteStream check(big.cdata(), static_cast<uint32_t>(big.size()));
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(check.ReadUInt32BE(), i);

  // Shared with another handle: un-sharing on SetSize would copy only the
  // old (empty) content, so the written bytes are copied over instead.
  ZoCopyOnWriteBuffer mine(0, 16);
  ZoCopyOnWriteBuffer theirs = mine;
  ZoCByteStream u;
  ASSERT_TRUE(zof_attach_stream_to_buffer(&u, &mine, 16));
  u.WriteBytes("abcde", 5);
  ASSERT_TRUE(zof_commit_stream_to_buffer(u, &mine));
  EXPECT_EQ(mine, ZoCopyOnWriteBuffer("abcde", 5));
  EXPECT_EQ(theirs.size(), 0u);
}

}  // namespace
}  // namespace zomirel
