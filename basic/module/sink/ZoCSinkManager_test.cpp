/*
 * Exercises the sink registry through its public calls and checks return codes, handle lifetime
 * and the exact log lines. A log hook copies each line into a global list, which the fixture
 * empties before every test and many tests empty again just before the step they examine. An empty
 * list is evidence too: it shows that a call was refused or that a key is really gone. Most tests
 * use the fixture's own manager instead of the process-wide one, so no registration leaks from one
 * test into the next. The last test runs threads against one manager and checks only the final
 * state.
 */
#include "basic/module/sink/ZoCSinkManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace zo_c_sink_manager_test {

struct LoggedLine {
  int32_t level;
  std::string text;
};

std::mutex g_lines_mutex;
// Global because the hook is a plain function pointer and cannot carry a fixture with it.
std::vector<LoggedLine> g_lines;

void RecordLine(int32_t level, const char*, const char* text) {
  std::lock_guard<std::mutex> guard(g_lines_mutex);
  g_lines.push_back({level, text});
}

struct FakeSink {
  int id = 0;
};

// The hook must be removed in TearDown, or logging done after the fixture is gone would still be
// recorded. Tests read the list directly after a call, so they rely on the hook having run by the
// time that call returns.
class SinkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Lines().clear();
    zof_set_log_hook(&RecordLine);
  }
  void TearDown() override { zof_set_log_hook(nullptr); }

  // Reads the list without its mutex, which holds as long as no other thread is logging; the
  // threaded test removes the hook before it starts any.
  static std::vector<LoggedLine>& Lines() { return g_lines; }

  // The text %p produces differs between C libraries, so expected lines are built with the same
  // conversion instead of a fixed string.
  static std::string Address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
  }

  SinkManager manager_;
};

TEST(SinkKindNames, TableIsIndexedByKind) {
  const char* const expected[] = {
      "SINK_NONE",           "SINK_VIDEO_ENCODE_COMPLETE",  "SINK_AUDIO_ENCODE_COMPLETE",
      "SINK_AUDIO_JITTERBUFFER", "SINK_VIDEO_JITTERBUFFER", "SINK_AUDIO_SEND_ARQ_REQUEST",
      "SINK_VIDEO_DECODE_DATA",  "SINK_VIDEO_RPS_CTRL",     "sink_unknown", "", ""};
  // Must stop the test on failure: a larger count would make the loop below read past the end of
  // `expected`.
  ASSERT_EQ(kSinkKindNameCount, 11);
  for (int kind = 0; kind < kSinkKindNameCount; ++kind) {
    EXPECT_STREQ(kSinkKindNames[kind], expected[kind]) << "kind " << kind;
  }
  EXPECT_EQ(SINK_VIDEO_RPS_CTRL, 7);
}

TEST(SinkManagerInstance, IsOneObjectForTheProcess) {
  EXPECT_EQ(&SinkManager::GetInstance(), &SinkManager::GetInstance());
  // A second thread must also get an instance; the language makes initialisation of the function's
  // static happen once even when threads race for it.
  std::thread other([] { EXPECT_NE(&SinkManager::GetInstance(), nullptr); });
  other.join();
}

TEST_F(SinkManagerTest, RegRejectsBadKindsAndMissingSinksWithoutLogging) {
  auto live = std::make_shared<FakeSink>();
  std::weak_ptr<FakeSink> dead;
  {
    auto gone = std::make_shared<FakeSink>();
    dead = gone;
  }
  // An aliasing pointer with a live owner but no object behind it.
  std::shared_ptr<void> null_object(live, static_cast<void*>(nullptr));

  struct Case {
    const char* name;
    int32_t kind;
    std::weak_ptr<void> sink;
    int expected;
  };
  // The first three rows pass a live sink, so only the kind can cause the refusal. The last row
  // locks successfully but yields a null pointer, and the comparison with nullptr looks at that
  // pointer and not at the owner, so it counts as no sink.
  const Case cases[] = {
      {"kind 0", SINK_NONE, live, SinkManager::kBadKind},
      {"kind 10", 10, live, SinkManager::kBadKind},
      {"negative kind", -1, live, SinkManager::kBadKind},
      {"destroyed sink", SINK_VIDEO_DECODE_DATA, dead, SinkManager::kNoSink},
      {"empty reference", SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(), SinkManager::kNoSink},
      {"null object", SINK_VIDEO_DECODE_DATA, null_object, SinkManager::kNoSink},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager_.Reg(c.kind, c.sink, "u1", 2, 0), c.expected) << c.name;
  }
  EXPECT_TRUE(Lines().empty());
  // A refused Reg returns before it touches the table, so none of the cases may have left an entry
  // under this key.
  std::weak_ptr<SinkManager::ISink> handle;
  EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_DECODE_DATA, "u1", 2, &handle, nullptr));
}

// Registers one sink under one key with extra 5 and then 9. The second call must return before it
// replaces anything, so the handle a producer already keeps stays valid and extra remains 5.
TEST_F(SinkManagerTest, SameSinkTwiceAnswersThreeAndKeepsTheHandle) {
  auto sink = std::make_shared<FakeSink>();
  ASSERT_EQ(manager_.Reg(SINK_VIDEO_JITTERBUFFER, sink, "u1", 2, 5), SinkManager::kRegistered);
  std::weak_ptr<SinkManager::ISink> before;
  uint64_t extra = 0;
  ASSERT_TRUE(manager_.QuerySink(SINK_VIDEO_JITTERBUFFER, "u1", 2, &before, &extra));
  EXPECT_EQ(extra, 5u);

  Lines().clear();
  EXPECT_EQ(manager_.Reg(SINK_VIDEO_JITTERBUFFER, sink, "u1", 2, 9), SinkManager::kAlreadyRegistered);
  EXPECT_TRUE(Lines().empty());
  std::weak_ptr<SinkManager::ISink> after;
  ASSERT_TRUE(manager_.QuerySink(SINK_VIDEO_JITTERBUFFER, "u1", 2, &after, &extra));
  EXPECT_FALSE(before.expired());
  // Equal pointers show that the very same handle object is still filed, not a new one around the
  // same sink.
  EXPECT_EQ(before.lock(), after.lock());
  EXPECT_EQ(extra, 5u) << "the second Reg must change nothing";
  EXPECT_EQ(after.lock()->Lock(), sink);
}

TEST_F(SinkManagerTest, RegLogsKindNameIdStreamKeyAndAddress) {
  auto sink = std::make_shared<FakeSink>();
  struct Case {
    int32_t kind;
    const char* kind_name;
  };
  const Case cases[] = {{SINK_AUDIO_ENCODE_COMPLETE, "SINK_AUDIO_ENCODE_COMPLETE"},
                        {8, "sink_unknown"},
                        {9, ""}};
  // One sink serves all three rows without being refused as a duplicate, because the kind is part
  // of the key and each row therefore opens a new one.
  for (const Case& c : cases) {
    Lines().clear();
    ASSERT_EQ(manager_.Reg(c.kind, sink, SinkManager::kLocalMemberId, 1, 0), SinkManager::kRegistered);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].level, kZoLogInfo);
    EXPECT_EQ(Lines()[0].text, std::string("ZoCSinkManager: reg id:") + c.kind_name +
                                   " 0xFFFFFFFFFFFFFFFF-1 " + Address(sink.get()));
  }
}

// The table holds the only lasting strong reference to a handle, so when Reg puts a new handle
// into the entry, the old one is destroyed and handle_a expires, although sink a itself is still
// alive.
TEST_F(SinkManagerTest, ReplacingTheSinkExpiresOldHandles) {
  auto a = std::make_shared<FakeSink>(FakeSink{1});
  auto b = std::make_shared<FakeSink>(FakeSink{2});
  ASSERT_EQ(manager_.Reg(SINK_VIDEO_RPS_CTRL, a, "0xFFFFFFFFFFFFFFFF", 7, 1), SinkManager::kRegistered);
  std::weak_ptr<SinkManager::ISink> handle_a;
  ASSERT_TRUE(manager_.QuerySink(SINK_VIDEO_RPS_CTRL, "0xFFFFFFFFFFFFFFFF", 7, &handle_a, nullptr));
  ASSERT_FALSE(handle_a.expired());

  Lines().clear();
  EXPECT_EQ(manager_.Reg(SINK_VIDEO_RPS_CTRL, b, "0xFFFFFFFFFFFFFFFF", 7, 2), SinkManager::kRegistered);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].level, kZoLogInfo);
  // A replacement writes a single combined line, and the address in it is that of the incoming
  // sink.
  EXPECT_EQ(Lines()[0].text, "ZoCSinkManager: unreg/reg id:SINK_VIDEO_RPS_CTRL 0xFFFFFFFFFFFFFFFF-7 " +
                                 Address(b.get()));
  EXPECT_TRUE(handle_a.expired());

  std::weak_ptr<SinkManager::ISink> handle_b;
  uint64_t extra = 0;
  ASSERT_TRUE(manager_.QuerySink(SINK_VIDEO_RPS_CTRL, "0xFFFFFFFFFFFFFFFF", 7, &handle_b, &extra));
  EXPECT_EQ(extra, 2u);
  // The registry stores sinks as void, so the consumer's type has to be restored by the caller,
  // who must know what is registered under the kind.
  auto object = std::static_pointer_cast<FakeSink>(handle_b.lock()->Lock());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->id, 2);
}

TEST_F(SinkManagerTest, QueryAfterTheSinkDiedLogsAnswersFalseAndDropsTheKey) {
  auto sink = std::make_shared<FakeSink>();
  ASSERT_EQ(manager_.Reg(SINK_VIDEO_DECODE_DATA, sink, "u7", 3, 0), SinkManager::kRegistered);
  std::weak_ptr<SinkManager::ISink> kept;
  ASSERT_TRUE(manager_.QuerySink(SINK_VIDEO_DECODE_DATA, "u7", 3, &kept, nullptr));
  sink.reset();
  // The handle outlives the sink because the table still owns it. A producer must therefore check
  // the result of Lock() as well as that of its own weak reference.
  EXPECT_EQ(kept.lock()->Lock(), nullptr);

  Lines().clear();
  // A live handle of its own gives `out` a recognisable value. Had it started empty, an overwrite
  // with an empty reference would go unnoticed.
  auto marker = std::make_shared<SinkManager::ISink>(std::weak_ptr<void>());
  std::weak_ptr<SinkManager::ISink> out = marker;
  uint64_t extra = 77;
  EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_DECODE_DATA, "u7", 3, &out, &extra));
  EXPECT_EQ(out.lock(), marker) << "out arguments stay as they were";
  EXPECT_EQ(extra, 77u);
  // The first line reports the dead entry as it is erased, the second the list that is empty
  // afterwards.
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[0].level, kZoLogError);
  EXPECT_EQ(Lines()[0].text, "ZoCSinkManager: QuerySink sink expired SINK_VIDEO_DECODE_DATA u7 3");
  EXPECT_EQ(Lines()[1].level, kZoLogError);
  EXPECT_EQ(Lines()[1].text, "ZoCSinkManager: QuerySink ++ sink list empty SINK_VIDEO_DECODE_DATA u7 3");

  Lines().clear();
  EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_DECODE_DATA, "u7", 3, &out, &extra));
  EXPECT_TRUE(Lines().empty()) << "the key must be gone after the first failed query";
}

// Sink a sits under stream keys 2 and 3 and sink b under 7, all with the same kind and id. Removal
// by sink walks the whole table, so both keys of a go in one call while 7 stays.
TEST_F(SinkManagerTest, UnregBySinkRemovesEveryKeyOfThatSinkOnly) {
  auto a = std::make_shared<FakeSink>();
  auto b = std::make_shared<FakeSink>();
  ASSERT_EQ(manager_.Reg(SINK_VIDEO_ENCODE_COMPLETE, a, "me", 2, 0), 0);
  ASSERT_EQ(manager_.Reg(SINK_VIDEO_ENCODE_COMPLETE, a, "me", 3, 0), 0);
  ASSERT_EQ(manager_.Reg(SINK_VIDEO_ENCODE_COMPLETE, b, "me", 7, 0), 0);

  Lines().clear();
  manager_.Unreg(std::weak_ptr<void>(a));
  ASSERT_EQ(Lines().size(), 2u);
  // The order of the two lines is fixed, since the table is sorted and stream key 2 comes before
  // 3. This form of Unreg logs no address.
  EXPECT_EQ(Lines()[0].text, "ZoCSinkManager: unreg id:SINK_VIDEO_ENCODE_COMPLETE me-2");
  EXPECT_EQ(Lines()[1].text, "ZoCSinkManager: unreg id:SINK_VIDEO_ENCODE_COMPLETE me-3");

  Lines().clear();
  std::weak_ptr<SinkManager::ISink> handle;
  EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_ENCODE_COMPLETE, "me", 2, &handle, nullptr));
  EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_ENCODE_COMPLETE, "me", 3, &handle, nullptr));
  // A query on a missing key is silent, whereas one on an empty list logs an error, so silence
  // proves that the keys themselves were erased.
  EXPECT_TRUE(Lines().empty()) << "removed keys must not linger as empty lists";
  EXPECT_TRUE(manager_.QuerySink(SINK_VIDEO_ENCODE_COMPLETE, "me", 7, &handle, nullptr));
  EXPECT_EQ(handle.lock()->Lock(), b);
}

TEST_F(SinkManagerTest, UnregOfAKeyRemovesItWhicheverSinkItHolds) {
  auto sink = std::make_shared<FakeSink>();
  ASSERT_EQ(manager_.Reg(SINK_AUDIO_SEND_ARQ_REQUEST, sink, "u2", 1, 0), 0);
  std::weak_ptr<SinkManager::ISink> kept;
  ASSERT_TRUE(manager_.QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, "u2", 1, &kept, nullptr));
  // A producer in the middle of a delivery holds the handle strongly.
  std::shared_ptr<SinkManager::ISink> in_use = kept.lock();

  Lines().clear();
  manager_.Unreg(SINK_AUDIO_SEND_ARQ_REQUEST, "u2", 1);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text, "ZoCSinkManager: unreg id:SINK_AUDIO_SEND_ARQ_REQUEST u2-1");
  // Erasing the entry would not be enough here, because in_use keeps the handle alive. Unreg also
  // empties the handle, so a producer that already holds it gets no sink from then on.
  EXPECT_EQ(in_use->Lock(), nullptr);
  in_use.reset();
  // With in_use gone nothing owns the handle any more, which shows that the table has let go of
  // it.
  EXPECT_TRUE(kept.expired());
  std::weak_ptr<SinkManager::ISink> handle;
  EXPECT_FALSE(manager_.QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, "u2", 1, &handle, nullptr));
}

TEST_F(SinkManagerTest, UnregWithAnotherSinkLeavesTheEntry) {
  auto registered = std::make_shared<FakeSink>();
  auto stranger = std::make_shared<FakeSink>();
  ASSERT_EQ(manager_.Reg(SINK_VIDEO_JITTERBUFFER, registered, "u3", 2, 0), 0);

  Lines().clear();
  // Three near misses: the right key with another sink, a kind that is refused outright, and the
  // right sink under another stream key. None may remove or log anything.
  manager_.Unreg(SINK_VIDEO_JITTERBUFFER, stranger, "u3", 2);
  manager_.Unreg(SINK_NONE, registered, "u3", 2);
  manager_.Unreg(SINK_VIDEO_JITTERBUFFER, registered, "u3", 3);
  EXPECT_TRUE(Lines().empty());
  std::weak_ptr<SinkManager::ISink> handle;
  ASSERT_TRUE(manager_.QuerySink(SINK_VIDEO_JITTERBUFFER, "u3", 2, &handle, nullptr));
  EXPECT_EQ(handle.lock()->Lock(), registered);

  manager_.Unreg(SINK_VIDEO_JITTERBUFFER, registered, "u3", 2);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text,
            "ZoCSinkManager: unreg id:SINK_VIDEO_JITTERBUFFER u3-2 " + Address(registered.get()));
  // The entry held the last strong reference to the handle, so a matching Unreg expires it while
  // the sink itself lives on.
  EXPECT_TRUE(handle.expired());
  EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_JITTERBUFFER, "u3", 2, &handle, nullptr));
}

TEST_F(SinkManagerTest, KeysCompareKindIdAndStreamKeyExactly) {
  auto local = std::make_shared<FakeSink>(FakeSink{1});
  auto spaced = std::make_shared<FakeSink>(FakeSink{2});
  ASSERT_EQ(manager_.Reg(SINK_AUDIO_ENCODE_COMPLETE, local, SinkManager::kLocalMemberId, 1, 0), 0);
  // Differs from the local member's id by one trailing space. Ids are compared byte by byte with
  // no trimming, so this opens a second key and does not replace the first sink.
  ASSERT_EQ(manager_.Reg(SINK_AUDIO_ENCODE_COMPLETE, spaced, "0xFFFFFFFFFFFFFFFF ", 1, 0), 0);
  EXPECT_STREQ(SinkManager::kLocalMemberId, "0xFFFFFFFFFFFFFFFF");

  std::weak_ptr<SinkManager::ISink> handle;
  ASSERT_TRUE(manager_.QuerySink(SINK_AUDIO_ENCODE_COMPLETE, "0xFFFFFFFFFFFFFFFF", 1, &handle, nullptr));
  EXPECT_EQ(handle.lock()->Lock(), local);
  ASSERT_TRUE(manager_.QuerySink(SINK_AUDIO_ENCODE_COMPLETE, "0xFFFFFFFFFFFFFFFF ", 1, &handle, nullptr));
  EXPECT_EQ(handle.lock()->Lock(), spaced);

  // The status store's decimal form of the local id is a different key here.
  EXPECT_FALSE(manager_.QuerySink(SINK_AUDIO_ENCODE_COMPLETE, "18446744073709551615", 1, &handle, nullptr));
  // The same digits in lower case are a different id. The remaining queries each change one other
  // part of the key: stream key, then kind, then a kind that is refused.
  EXPECT_FALSE(manager_.QuerySink(SINK_AUDIO_ENCODE_COMPLETE, "0xffffffffffffffff", 1, &handle, nullptr));
  EXPECT_FALSE(manager_.QuerySink(SINK_AUDIO_ENCODE_COMPLETE, SinkManager::kLocalMemberId, 2, &handle, nullptr));
  EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_ENCODE_COMPLETE, SinkManager::kLocalMemberId, 1, &handle, nullptr));
  EXPECT_FALSE(manager_.QuerySink(SINK_NONE, SinkManager::kLocalMemberId, 1, &handle, nullptr));
}

// A consumer that leaves the registry from its own destructor.
struct SelfUnregisteringSink {
  // The manager is kept as a plain pointer, so it must outlive every sink. The test below ensures
  // this by joining its threads before the fixture goes away.
  SelfUnregisteringSink(SinkManager* manager, std::string id) : manager(manager), id(std::move(id)) {}
  SinkManager* manager;
  std::string id;
  // Weak references to an object have already expired when its destructor runs, so the forms of
  // Unreg that take a sink would do nothing here. Removal by key works, but it takes out whichever
  // sink is filed there, even one from another thread.
  ~SelfUnregisteringSink() { manager->Unreg(SINK_VIDEO_DECODE_DATA, id, 2); }
};

TEST_F(SinkManagerTest, ConcurrentRegistrationsAndQueriesStayConsistent) {
  // Recording would collect lines from 1200 rounds that nobody reads.
  zof_set_log_hook(nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Threads 0 and 2 share user0, and 1 and 3 share user1, so each key is fought over by two
      // threads.
      const std::string id = "user" + std::to_string(t % 2);
      for (int round = 0; round < kRounds; ++round) {
        auto sink = std::make_shared<SelfUnregisteringSink>(&manager_, id);
        // This may replace a sink of the other thread. If that thread lets go of it meanwhile, the
        // reference taken inside Reg becomes the last one, and the sink's destructor then calls
        // back into the manager from this thread.
        manager_.Reg(SINK_VIDEO_DECODE_DATA, sink, id, 2, 0);
        std::weak_ptr<SinkManager::ISink> handle;
        // The result is not asserted, because the other thread may already have replaced or
        // removed the entry. The handle may likewise expire before it is locked.
        if (manager_.QuerySink(SINK_VIDEO_DECODE_DATA, id, 2, &handle, nullptr)) {
          if (auto strong = handle.lock()) strong->Lock();
        }
        // In rounds 0, 3, 6 and so on the sink is removed while alive, and its destructor then
        // tries again. The other rounds leave removal to the destructor alone.
        if (round % 3 == 0) manager_.Unreg(std::weak_ptr<void>(sink));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::weak_ptr<SinkManager::ISink> handle;
  // Holds whatever the interleaving was: a key has either been removed by a destructor, or its
  // sink is dead and the query itself drops it.
  for (const char* id : {"user0", "user1"}) {
    EXPECT_FALSE(manager_.QuerySink(SINK_VIDEO_DECODE_DATA, id, 2, &handle, nullptr))
        << "every sink is gone, so no query may succeed";
  }
}

}  // namespace
}  // namespace zomirel
