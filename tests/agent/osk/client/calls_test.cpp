// The six engine calls: their requests byte for byte, their replies, and every reply check
// with the assertion it reports (source osk_c) and what the caller's arguments hold after it.
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/agent/osk/client/ui_fixture.h"

namespace uitest {
namespace {

// A request as the engine must receive it: the records of `body`, under a function header of
// operation `id` (the builder writes replies, whose identifier field is 0).
Bytes Request(uint32_t id, const ReplyBuilder& body) {
  Bytes message = body.Done();
  message[0] = static_cast<uint8_t>(id >> 24);
  message[1] = static_cast<uint8_t>(id >> 16);
  message[2] = static_cast<uint8_t>(id >> 8);
  message[3] = static_cast<uint8_t>(id);
  return message;
}

// The 32-bit out-argument placeholder: a value record with its payload left zero.
ReplyBuilder& Placeholder(ReplyBuilder& b) {
  return b.Value(0);
}

class CallsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    Connect();
  }
  // Every request is answered with `reply`.
  void Answer(const Bytes& reply) {
    engine_.SetResponder([reply](const Bytes&) { return reply; });
  }
  Bytes LastRequest() { return engine_.requests.empty() ? Bytes() : engine_.requests.back(); }
};

TEST_F(CallsTest, CreateWindow) {
  Answer(ReplyBuilder().Value(0x42).Value(0x00000103).Done());
  KD_UI_HANDLE window = 0;
  EXPECT_EQ(KdUiCreateWindow(&window, u"<Text/>", 7), 0x103);
  EXPECT_EQ(window, 0x42u);
  ReplyBuilder expected;
  Placeholder(expected).String(u"<Text/>").Value(7);
  EXPECT_EQ(LastRequest(), Request(0x1011, expected));
  EXPECT_EQ(Debug(), "");
}

TEST_F(CallsTest, CreateWindowWithoutHandlePointerOrMarkup) {
  // No handle pointer: the null marker goes out, and the null marker must come back.
  Answer(ReplyBuilder().Null().Value(0).Done());
  EXPECT_EQ(KdUiCreateWindow(nullptr, nullptr, 0), 0);
  EXPECT_EQ(LastRequest(), Request(0x1011, ReplyBuilder().Null().Null().Value(0)));
  EXPECT_EQ(LastRequest().size(), 24u + 10 + 10 + 22 + 2);
  // A handle that comes back for it is refused.
  keld().ClearDebug();
  Answer(ReplyBuilder().Value(5).Value(0).Done());
  EXPECT_EQ(KdUiCreateWindow(nullptr, u"", 0), STATUS_UI_CALL_FAILED);
  EXPECT_EQ(DebugWithoutLines(), Assertion("NULL != tmpData"));
  // An empty markup is a record of 20 bytes with a NUL.
  ReplyBuilder empty;
  empty.Null().Record(20, 2, 1, 1, {0, 0}).Value(0);
  EXPECT_EQ(LastRequest(), Request(0x1011, empty));
}

TEST_F(CallsTest, RequestsGrowPastTheFirstBuffer) {
  Answer(ReplyBuilder().Value(1).Value(0).Done());
  KD_UI_HANDLE window = 0;
  // 2,100 characters: 24 + 22 + 4,220 + 22 + 2 bytes.
  std::u16string markup(2100, u'x');
  EXPECT_EQ(KdUiCreateWindow(&window, markup.c_str(), 0), 0);
  EXPECT_EQ(LastRequest().size(), 4290u);
  ReplyBuilder expected;
  Placeholder(expected).String(markup).Value(0);
  EXPECT_EQ(LastRequest(), Request(0x1011, expected));
  // 2,004 characters end the records exactly at byte 4,096; the end marker follows them.
  markup.assign(2004, u'y');
  EXPECT_EQ(KdUiCreateWindow(&window, markup.c_str(), 0), 0);
  EXPECT_EQ(LastRequest().size(), 4098u);
  ReplyBuilder exact;
  Placeholder(exact).String(markup).Value(0);
  EXPECT_EQ(LastRequest(), Request(0x1011, exact));
}

TEST_F(CallsTest, DestroyWindowAndSetWindowFlag) {
  Answer(ReplyBuilder().Value(0xC0000008).Done());
  EXPECT_EQ(KdUiDestroyWindow(0x42), (KD_STATUS)0xC0000008);
  EXPECT_EQ(LastRequest(), Request(0x1012, ReplyBuilder().Value(0x42)));
  EXPECT_EQ(LastRequest().size(), 48u);
  Answer(ReplyBuilder().Value(0).Done());
  EXPECT_EQ(KdUiSetWindowFlag(0x42, 0), 0);
  EXPECT_EQ(LastRequest(), Request(0x1019, ReplyBuilder().Value(0x42).Value(0)));
  EXPECT_EQ(KdUiSetWindowFlag(0x42, 1), 0);
  EXPECT_EQ(LastRequest(), Request(0x1019, ReplyBuilder().Value(0x42).Value(1)));
}

TEST_F(CallsTest, SetProperty) {
  Answer(ReplyBuilder().Value(0).Done());
  EXPECT_EQ(KdUiSetProperty(3, u"Entries", nullptr, u"text \u00e9"), 0);
  EXPECT_EQ(
      LastRequest(),
      Request(0x1014, ReplyBuilder().Value(3).String(u"Entries").Null().String(u"text \u00e9")));
  EXPECT_EQ(KdUiSetProperty(3, nullptr, u"Checked", nullptr), 0);
  EXPECT_EQ(LastRequest(),
            Request(0x1014, ReplyBuilder().Value(3).Null().String(u"Checked").Null()));
}

TEST_F(CallsTest, GetEvent) {
  Answer(ReplyBuilder().String(u"<Event/>").Value(8).Value(0).Done());
  WCHAR* document = nullptr;
  ULONG length = 0;
  EXPECT_EQ(KdUiGetEvent(9, &document, &length), 0);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(std::u16string(document), u"<Event/>");
  EXPECT_EQ(length, 8u);
  Free(document);
  ReplyBuilder expected;
  expected.Value(9);
  Placeholder(expected);
  EXPECT_EQ(LastRequest(), Request(0x1013, expected));

  // No event: the null marker for the document, and the status still comes through.
  Answer(ReplyBuilder().Null().Value(0).Value(0x00000102).Done());
  document = nullptr;
  EXPECT_EQ(KdUiGetEvent(9, &document, &length), 0x102);
  EXPECT_EQ(document, nullptr);

  // Without a length pointer the null marker goes out in its place and must come back.
  Answer(ReplyBuilder().String(u"x").Null().Value(0).Done());
  EXPECT_EQ(KdUiGetEvent(9, &document, nullptr), 0);
  EXPECT_EQ(LastRequest(), Request(0x1013, ReplyBuilder().Value(9).Null()));
  Free(document);
}

TEST_F(CallsTest, GetProperty) {
  Answer(ReplyBuilder().String(u"Checked").Value(0).Done());
  WCHAR* value = nullptr;
  EXPECT_EQ(KdUiGetProperty(4, u"Box", u"Checked", &value), 0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), u"Checked");
  Free(value);
  EXPECT_EQ(LastRequest(),
            Request(0x1015, ReplyBuilder().Value(4).String(u"Box").String(u"Checked")));
  Answer(ReplyBuilder().Null().Value(0xC0000034).Done());
  value = nullptr;
  EXPECT_EQ(KdUiGetProperty(4, u"Box", nullptr, &value), (KD_STATUS)0xC0000034);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(LastRequest(), Request(0x1015, ReplyBuilder().Value(4).String(u"Box").Null()));
}

TEST_F(CallsTest, MissingStringOutPointersAreRefusedBeforeSending) {
  Answer(ReplyBuilder().Value(0).Done());
  EXPECT_EQ(KdUiGetEvent(1, nullptr, nullptr), STATUS_UI_CALL_FAILED);
  EXPECT_EQ(KdUiGetProperty(1, u"a", nullptr, nullptr), STATUS_UI_CALL_FAILED);
  EXPECT_EQ(DebugWithoutLines(), Assertion("NULL != tmpData") + Assertion("NULL != tmpData"));
  EXPECT_TRUE(engine_.requests.empty());
}

TEST_F(CallsTest, ClosedChannelGivesNoReply) {
  ASSERT_EQ(UiDisconnect(), 0);
  keld().ClearDebug();
  KD_UI_HANDLE window = 77;
  EXPECT_EQ(KdUiCreateWindow(&window, u"<a/>", 0), STATUS_UI_CALL_FAILED);
  EXPECT_EQ(window, 77u);
  EXPECT_EQ(DebugWithoutLines(),
            "OSK Client Transport is not connected\n" +
                Assertion("!\"UnSerialize_FUNC_HEADER FAILED!\"", "received 0x0"));
}

// A valid reply of KdUiCreateWindow (handle 0x42, status 0) changed in one way, and what the
// client must make of it.
struct CreateCase {
  const char* what;
  Bytes reply;
  bool pass_window;           // the caller passes a handle pointer
  std::string expression;     // the assertion text
  KD_UI_HANDLE window_after;  // the caller's handle afterwards (it starts at 0x77)
  std::string values = "";    // the values that failed the check, if it shows any
};

Bytes Patched(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

Bytes Cut(Bytes bytes, size_t keep) {
  bytes.resize(keep);
  // The header's total must still match, so the record checks are reached.
  bytes[4] = static_cast<uint8_t>(keep >> 24);
  bytes[5] = static_cast<uint8_t>(keep >> 16);
  bytes[6] = static_cast<uint8_t>(keep >> 8);
  bytes[7] = static_cast<uint8_t>(keep);
  return bytes;
}

TEST_F(CallsTest, CreateWindowReplyChecks) {
  const Bytes good = ReplyBuilder().Value(0x42).Value(0).Done();
  const Bytes four(4, 0);
  const Bytes eight = {0x42, 0, 0, 0, 0, 0, 0, 0};
  const CreateCase cases[] = {
      {"empty reply", {}, true, "!\"UnSerialize_FUNC_HEADER FAILED!\"", 0x77, "received 0x0"},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 23), true,
       "!\"UnSerialize_FUNC_HEADER FAILED!\"", 0x77, "received 0x17"},
      {"total one more than received", ReplyBuilder().Value(0x42).Value(0).Done(1), true,
       "!\"BUFFER INTEGRITY FAILED!\"", 0x77, "total 0x47, received 0x46"},
      {"total one less than received", ReplyBuilder().Value(0x42).Value(0).Done(-1), true,
       "!\"BUFFER INTEGRITY FAILED!\"", 0x77, "total 0x45, received 0x46"},
      {"null marker for the handle", ReplyBuilder().Null().Value(0).Done(), true, "tmpData == NULL",
       0x77},
      {"handle the caller did not ask for", good, false, "NULL != tmpData", 0x77},
      {"null marker for the status", ReplyBuilder().Value(0x42).Null().Done(), true,
       "tmpData == NULL", 0x42},
      {"nothing after the header", ReplyBuilder().Done(), true,
       "!\"UnSerialize_DATA_HEADER FAILED\"", 0x77, "left 0x2"},
      {"status header cut", Cut(good, 24 + 22 + 15), true, "!\"UnSerialize_DATA_HEADER FAILED\"",
       0x42, "left 0xf"},
      {"handle payload as long as the rest", ReplyBuilder().Record(18 + 8, 4, 1, 1, four).Done(),
       true, "tmpSize < outLength-pos", 0x77, "bufSize 0x1a, left 0x8"},
      {"handle record end marker", Patched(good, 24 + 20, 0x12), true,
       "!\"BUFFER INTEGRITY FAILED!\"", 0x42, "record end 0x12 at 0x2c"},
      {"status record end marker", Patched(good, 24 + 22 + 20, 0x10), true,
       "!\"BUFFER INTEGRITY FAILED!\"", 0x42, "record end 0x10 at 0x42"},
      {"handle record with no value", ReplyBuilder().Record(22, 4, 0, 1, four).Value(0).Done(),
       true, "!\"UnSerialize_KD_UI_HANDLE FAILED!\"", 0x77},
      {"handle record with two values", ReplyBuilder().Record(26, 8, 2, 2, eight).Value(0).Done(),
       true, "!\"UnSerialize_KD_UI_HANDLE FAILED!\"", 0x77,
       "count 0x2, element 0x4, payload 0x8, structSize 0x8, storage 0x4"},
      {"status record with two values",
       ReplyBuilder().Value(0x42).Record(26, 8, 2, 2, eight).Done(), true,
       "!\"UnSerialize_KD_STATUS FAILED!\"", 0x42,
       "count 0x2, element 0x4, payload 0x8, structSize 0x8, storage 0x4"},
      {"status record with no value", ReplyBuilder().Value(0x42).Record(22, 4, 0, 1, four).Done(),
       true, "!\"UnSerialize_KD_STATUS FAILED!\"", 0x42},
      {"record size below 18", ReplyBuilder().Record(10, 4, 1, 1, four).Value(0).Done(), true,
       "tmpSize < outLength-pos", 0x77, "bufSize 0xa, left 0x1e"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.what);
    keld().ClearDebug();
    if (c.reply.empty()) {
      engine_.SetResponder([](const Bytes&) { return Bytes(); });  // a frame of 0 bytes
    } else {
      Answer(c.reply);
    }
    KD_UI_HANDLE window = 0x77;
    EXPECT_EQ(KdUiCreateWindow(c.pass_window ? &window : nullptr, u"<a/>", 0),
              STATUS_UI_CALL_FAILED);
    EXPECT_EQ(window, c.window_after);
    std::string debug = DebugWithoutLines();
    if (c.reply.empty()) {
      EXPECT_EQ(debug, "Unable to allocate memory for OutBuf (0 bytes)\n" +
                           Assertion(c.expression, c.values));
    } else {
      EXPECT_EQ(debug, Assertion(c.expression, c.values));
    }
  }
  // The line numbers in the messages are the client's own.
  EXPECT_NE(Debug().find("osk_c("), std::string::npos);
}

// The string and length records of KdUiGetEvent.
TEST_F(CallsTest, GetEventReplyChecks) {
  struct Case {
    const char* what;
    Bytes reply;
    std::string expression;
    bool document_left;       // a document was handed out before the failing record
    std::string values = "";  // the values that failed the check, if it shows any
  };
  const Bytes four(4, 0);
  const Case cases[] = {
      {"string larger than the heap",
       ReplyBuilder().Record(22, 0x7FFFFFF0, 1, 1, {'a', 0, 0, 0}).Value(0).Value(0).Done(),
       "!\"Alloc_STRING FAILED!\"", false, "structSize 0x7ffffff0"},
      {"string payload as long as the rest",
       ReplyBuilder().Record(18 + 8, 4, 1, 1, {'a', 0, 0, 0}).Done(), "tmpSize < outLength-pos",
       false, "bufSize 0x1a, left 0x8"},
      {"string record end marker",
       Patched(ReplyBuilder().String(u"ab").Value(0).Value(0).Done(), 24 + 16 + 6, 0),
       "!\"BUFFER INTEGRITY FAILED!\"", false, "record end 0x0 at 0x2e"},
      {"length record with no value",
       ReplyBuilder().String(u"ab").Record(22, 4, 0, 1, four).Value(0).Done(),
       "!\"UnSerialize_ULONG FAILED!\"", true},
      {"null marker for the length", ReplyBuilder().String(u"ab").Null().Value(0).Done(),
       "tmpData == NULL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keld().ClearDebug();
    Answer(c.reply);
    WCHAR* document = nullptr;
    ULONG length = 5;
    EXPECT_EQ(KdUiGetEvent(1, &document, &length), STATUS_UI_CALL_FAILED);
    EXPECT_EQ(DebugWithoutLines(), Assertion(c.expression, c.values));
    EXPECT_EQ(document != nullptr, c.document_left);
    EXPECT_EQ(length, 5u);
    Free(document);
  }
}

// A string record whose payload is shorter than its declared size, or carries no NUL, still
// gives a terminated string of the payload's characters.
TEST_F(CallsTest, ReturnedStringsAreAlwaysTerminated) {
  Answer(ReplyBuilder().Record(18 + 4, 40, 1, 1, {'a', 0, 'b', 0}).Value(0).Value(0).Done());
  WCHAR* document = nullptr;
  ULONG length = 0;
  EXPECT_EQ(KdUiGetEvent(1, &document, &length), 0);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(std::u16string(document), u"ab");
  Free(document);
  Answer(ReplyBuilder().Record(18 + 6, 2, 1, 1, {'a', 0, 'b', 0, 'c', 0}).Value(0).Value(0).Done());
  document = nullptr;
  EXPECT_EQ(KdUiGetEvent(1, &document, &length), 0);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(std::u16string(document), u"a");
  Free(document);
}

// Without memory for the request buffer, or for its growth, the call reports it and sends
// nothing; with enough, it goes through.
TEST_F(CallsTest, RequestBufferOutOfMemory) {
  Answer(ReplyBuilder().Value(1).Value(0).Done());
  std::u16string markup(2100, u'x');
  void* resident = HeapAlloc(GetProcessHeap(), 0, 8, nullptr);  // keeps the heap's segment
  uint32_t base = keld().PagesOut();
  bool saw_first = false, saw_growth = false, passed = false;
  for (uint32_t extra = 0; extra < 16 && !passed; ++extra) {
    SCOPED_TRACE(extra);
    keld().ClearDebug();
    keld().SetPageCap(base + extra);
    size_t sent = engine_.requests.size();
    KD_UI_HANDLE window = 0;
    KD_STATUS status = KdUiCreateWindow(&window, markup.c_str(), 0);
    std::string debug = DebugWithoutLines();
    if (status == 0) {
      passed = true;
    } else if (debug == Assertion("NULL != cv_inBuf")) {
      saw_first = true;
      EXPECT_EQ(engine_.requests.size(), sent);
    } else if (debug == Assertion("!\"OUT OF MEMORY\"")) {
      saw_growth = true;
      EXPECT_EQ(engine_.requests.size(), sent);
    } else {
      ADD_FAILURE() << debug;
    }
    keld().SetPageCap(0);
    EXPECT_EQ(keld().PagesOut(), base);
  }
  EXPECT_TRUE(saw_first);
  EXPECT_TRUE(saw_growth);
  EXPECT_TRUE(passed);
  Free(resident);
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

// Two threads calling at once each get the reply to their own request: the channel lock keeps
// every request and its reply together on the stream.
TEST_F(CallsTest, ConcurrentCallsGetTheirOwnReplies) {
  engine_.SetChunk(3);  // replies come in pieces, so an unlocked reader would interleave
  engine_.SetResponder([](const Bytes& request) {
    ParsedRequest parsed;
    if (!ParseRequest(request, parsed) || parsed.records.empty()) return Bytes();
    // The status answered is the window value the request carried.
    return ReplyBuilder().Value(dv::LoadLe32(parsed.records[0].payload.data())).Done();
  });
  std::atomic<int> wrong{0};
  auto caller = [&wrong](uint32_t first) {
    for (uint32_t i = 0; i < 300; ++i) {
      if (KdUiDestroyWindow(first + i) != static_cast<KD_STATUS>(first + i)) ++wrong;
    }
  };
  std::thread a(caller, 0x1000);
  std::thread b(caller, 0x2000);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(engine_.requests.size(), 600u);
}

}  // namespace
}  // namespace uitest
