// The marshalling engine: header primitives, windows, growth, request building and every
// check of the reply reader, on messages built independently of the engine.
#include "hostbridge/marshal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/platform/host/wire_builder.h"
#include "tests/support/test_keld.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hosttest::Message;

std::vector<MarshalCheck> g_reported;
std::vector<std::string> g_values;  // the values of each report, narrowed

void Record(void*, MarshalCheck check, int, const WCHAR*, const WCHAR* values) {
  g_reported.push_back(check);
  g_values.push_back(dvtest::Narrow(values));
}
const MarshalReporter kReporter = {Record, nullptr};

class MarshalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reported.clear();
    g_values.clear();
  }
  Bytes Built(const MarshalRequest& r) const { return Bytes(r.buffer, r.buffer + r.total); }
  dvtest::Scope scope_;
};

TEST_F(MarshalTest, HeaderFieldsAreBigEndianPayloadsAreNot) {
  FUNC_HEADER h = {0x1004, 0x30, 6, 24, 0xC0000001u, 0};
  uint8_t out[24];
  ASSERT_EQ(Serialize_FUNC_HEADER(&h, 24, out), 1);
  const Bytes expected = {0, 0, 0x10, 0x04, 0,    0, 0, 0x30, 0, 0, 0, 6,
                          0, 0, 0,    0x18, 0xC0, 0, 0, 1,    0, 0, 0, 0};
  EXPECT_EQ(Bytes(out, out + 24), expected);
  FUNC_HEADER back{};
  ASSERT_EQ(UnSerialize_FUNC_HEADER(out, 24, &back), 1);
  EXPECT_EQ(back.functionId, 0x1004u);
  EXPECT_EQ(back.errorCode, 0xC0000001u);
  EXPECT_EQ(Serialize_FUNC_HEADER(&h, 23, out), 0);
  EXPECT_EQ(Serialize_FUNC_HEADER(nullptr, 24, out), 0);
  EXPECT_EQ(UnSerialize_FUNC_HEADER(nullptr, 24, &back), 0);
  EXPECT_EQ(UnSerialize_FUNC_HEADER(out, 23, &back), 0);

  DATA_HEADER d = {22, 4, 1, 1};
  uint8_t dh[16];
  ASSERT_EQ(Serialize_DATA_HEADER(&d, 16, dh), 1);
  EXPECT_EQ(Bytes(dh, dh + 16), (Bytes{0, 0, 0, 0x16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(Serialize_DATA_HEADER(&d, 15, dh), 0);

  uint32_t value = 0x00001004;
  uint8_t field[4];
  ASSERT_EQ(MarshalField(1, 4, field, 4, &value), 1);
  EXPECT_EQ(Bytes(field, field + 4), (Bytes{0, 0, 0x10, 0x04}));
  EXPECT_EQ(MarshalField(1, 4, field, 3, &value), 0);
  // Elements are reversed one by one, and a single byte is left alone.
  const uint8_t two[4] = {1, 2, 3, 4};
  uint8_t swapped[4];
  ASSERT_EQ(MarshalField(2, 2, swapped, 4, two), 1);
  EXPECT_EQ(Bytes(swapped, swapped + 4), (Bytes{2, 1, 4, 3}));
}

TEST_F(MarshalTest, CopiesStayInsideTheirWindow) {
  uint8_t block[16] = {};
  const uint8_t source[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    size_t offset;
    size_t length;
    int ok;
  };
  const Case cases[] = {{"whole window", 0, 16, 1},         {"ends at the edge", 12, 4, 1},
                        {"one past the edge", 12, 5, 0},    {"starts at the edge, empty", 16, 0, 1},
                        {"starts past the edge", 17, 0, 0}, {"huge length", 1, SIZE_MAX, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalCopy({block, 16}, block + c.offset, source, c.length), c.ok);
  }
  EXPECT_EQ(MarshalCopy({block + 4, 8}, block, source, 1), 0);  // before the base
  EXPECT_EQ(MarshalCopy({block, 16}, nullptr, source, 1), 0);
  EXPECT_EQ(MarshalCopy({block, 16}, block, nullptr, 1), 0);
}

TEST_F(MarshalTest, GrowthJumpsToTheNextMultipleAboveTheNeed) {
  const struct {
    size_t needed;
    uint32_t size;
  } cases[] = {{0, 4096}, {4095, 4096}, {4096, 8192}, {4098, 8192}, {8191, 8192}, {8192, 12288}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needed);
    uint32_t size = 4096;
    uint8_t* buffer = static_cast<uint8_t*>(MemAlloc(4096));
    buffer[0] = 0xAB;
    buffer[4095] = 0xCD;
    ASSERT_EQ(GrowMarshalBuffer(c.needed, &size, &buffer), 1);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[4095], 0xCD);
    if (size > 4096) {
      EXPECT_EQ(buffer[4096], 0);  // the new part is zero
    }
    MemFree(buffer);
  }
  // A failed allocation changes nothing.
  uint32_t size = 4096;
  uint8_t* buffer = static_cast<uint8_t*>(MemAlloc(4096));
  uint8_t* before = buffer;
  scope_.keld().FailService(KD_SVC_ALLOC_PAGES, 0);
  EXPECT_EQ(GrowMarshalBuffer(1 << 20, &size, &buffer), 0);
  scope_.keld().Reset();
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(size, 4096u);
  MemFree(buffer);
}

TEST_F(MarshalTest, RequestsHaveTheExactLayoutOfTheirRecords) {
  // One 32-bit value: 24 + 22 + 2 bytes, every byte known.
  MarshalRequest r;
  ASSERT_EQ(MarshalRequestBegin(&r, &kReporter), 1);
  EXPECT_EQ(r.size, 4096u);
  MarshalPutValue32(&r, 0x7C, MC_SERIALIZE_BOOL);
  ASSERT_EQ(MarshalRequestFinish(&r, 0x1004), 1);
  EXPECT_EQ(Built(r), Message(0x1004).Value32(0x7C).Build());
  EXPECT_EQ(r.total, 48u);
  MarshalRequestFree(&r);

  // The same call with a null pointer in that place: 24 + 10 + 2.
  ASSERT_EQ(MarshalRequestBegin(&r, &kReporter), 1);
  MarshalPutStruct(&r, nullptr, 20, MC_NONE);
  ASSERT_EQ(MarshalRequestFinish(&r, 0x1004), 1);
  EXPECT_EQ(Built(r), Message(0x1004).Null().Build());
  EXPECT_EQ(r.total, 36u);
  MarshalRequestFree(&r);

  // Every other kind, in one request.
  const uint8_t structure[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t input[5] = {'h', 'e', 'l', 'l', 'o'};
  const uint8_t address[8] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1};
  uint32_t out = 0xFFFFFFFF;
  ASSERT_EQ(MarshalRequestBegin(&r, &kReporter), 1);
  MarshalPutValue16(&r, 0x0202, MC_NONE);
  MarshalPutString(&r, u"");
  MarshalPutString(&r, u"ab");
  MarshalPutStruct(&r, structure, 12, MC_NONE);
  MarshalPutOut(&r, &out, 4);
  MarshalPutInBuffer(&r, input, 5, MC_NONE);
  MarshalPutOutBuffer(&r, &out, 4096);
  MarshalPutSockAddr(&r, address, 8, MC_NONE);
  MarshalPutNull(&r);
  ASSERT_EQ(MarshalRequestFinish(&r, 0x1011), 1);
  Bytes padded(address, address + 8);
  padded.resize(16, 0);
  EXPECT_EQ(Built(r), Message(0x1011)
                          .Value16(0x0202)
                          .Record(2, 1, 1, {0, 0})  // empty string: bufSize 20
                          .Record(6, 1, 1, {'a', 0, 'b', 0, 0, 0})
                          .Record(12, 1, 1, Bytes(structure, structure + 12))
                          .Record(4, 1, 1, {0, 0, 0, 0})  // out-argument: left zero
                          .Record(5, 5, 5, Bytes(input, input + 5))
                          .Record(4096, 1, 4096, {0})  // output buffer: 19 bytes
                          .Record(16, 8, 8, padded)    // address: 16 bytes, count 8
                          .Null()
                          .Build());
  EXPECT_EQ(r.size, 4096u);
  EXPECT_TRUE(g_reported.empty());
  MarshalRequestFree(&r);
}

TEST_F(MarshalTest, BufferGrowsBeforeARecordThatWouldNotFitWithTheEndMarker) {
  struct Case {
    const char* name;
    int32_t inputLength;
    uint32_t total;  // after the record and the end marker
    uint32_t size;
  };
  const Case cases[] = {
      {"total 4094 leaves room for the marker", 4052, 4096, 4096},
      {"total exactly 4096 grows first", 4054, 4098, 8192},
      {"an input buffer of 4096 bytes", 4096, 24 + 4114 + 2, 8192},
      {"past 8192", 8192 + 100, 24 + 8310 + 2, 12288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(static_cast<size_t>(c.inputLength), 0x5A);
    MarshalRequest r;
    ASSERT_EQ(MarshalRequestBegin(&r, &kReporter), 1);
    MarshalPutInBuffer(&r, input.data(), c.inputLength, MC_NONE);
    ASSERT_EQ(MarshalRequestFinish(&r, 0x1003), 1);
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(Built(r), Message(0x1003).InBuffer(input).Build());
    MarshalRequestFree(&r);
  }
}

TEST_F(MarshalTest, BuildingFailuresAreReportedOnceAndStick) {
  MarshalRequest r;
  scope_.keld().SetPageCap(scope_.keld().PagesOut());  // no page beyond those out now
  EXPECT_EQ(MarshalRequestBegin(&r, &kReporter), 0);
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(MarshalPutValue32(&r, 1, MC_NONE), 0);
  EXPECT_EQ(MarshalRequestFinish(&r, 0x1003), 0);
  EXPECT_EQ(g_reported, std::vector<MarshalCheck>{MC_NO_REQUEST_BUFFER});
  MarshalRequestFree(&r);
  scope_.keld().SetPageCap(0);

  // A growth that cannot be had.
  g_reported.clear();
  Bytes big(3 << 20, 1);
  ASSERT_EQ(MarshalRequestBegin(&r, &kReporter), 1);
  scope_.keld().SetPageCap(scope_.keld().PagesOut());
  MarshalPutValue32(&r, 1, MC_NONE);
  EXPECT_EQ(MarshalPutInBuffer(&r, big.data(), static_cast<int32_t>(big.size()), MC_NONE), 0);
  EXPECT_EQ(MarshalPutValue32(&r, 2, MC_NONE), 0);  // sticky
  EXPECT_EQ(MarshalRequestFinish(&r, 0x1003), 0);
  EXPECT_EQ(g_reported, std::vector<MarshalCheck>{MC_OUT_OF_MEMORY});
  MarshalRequestFree(&r);
  MarshalRequestFree(&r);  // twice is harmless
  scope_.keld().SetPageCap(0);

  g_reported.clear();
  ASSERT_EQ(MarshalRequestBegin(&r, &kReporter), 1);
  EXPECT_EQ(MarshalPutInBuffer(&r, big.data(), -1, MC_NONE), 0);  // negative length
  EXPECT_EQ(MarshalRequestFinish(&r, 0x1003), 0);
  MarshalRequestFree(&r);
}

TEST_F(MarshalTest, CheckTextsAreExact) {
  const struct {
    MarshalCheck check;
    const char* text;
  } cases[] = {
      {MC_NO_REQUEST_BUFFER, "NULL != cv_inBuf"},
      {MC_OUT_OF_MEMORY, "!\"OUT OF MEMORY\""},
      {MC_STRING_BUFSIZE, "dataHdr.bufSize > s_dataHdr+SIZE_EOD"},
      {MC_STRING_STRUCTSIZE, "dataHdr.structSize > 0"},
      {MC_SERIALIZE_DATA_HEADER, "!\"Serialize_DATA_HEADER FAILED\""},
      {MC_SERIALIZE_FUNC_HEADER, "!\" Serialize_FUNC_HEADER FAILED\""},
      {MC_SERIALIZE_BOOL, "!\"Serialize_BOOL FAILED\""},
      {MC_SERIALIZE_KD_UI_HANDLE, "!\"Serialize_KD_UI_HANDLE FAILED\""},
      {MC_SERIALIZE_STRING, "!\"Serialize_STRING FAILED\""},
      {MC_UNSERIALIZE_FUNC_HEADER, "!\"UnSerialize_FUNC_HEADER FAILED!\""},
      {MC_BUFFER_INTEGRITY, "!\"BUFFER INTEGRITY FAILED!\""},
      {MC_NULL_WHERE_VALUE_DUE, "tmpData == NULL"},
      {MC_UNSERIALIZE_DATA_HEADER, "!\"UnSerialize_DATA_HEADER FAILED\""},
      {MC_VALUE_FOR_NULL_POINTER, "NULL != tmpData"},
      {MC_PAYLOAD_DOES_NOT_FIT, "tmpSize < outLength-pos"},
      {MC_UNSERIALIZE_KD_UI_HANDLE, "!\"UnSerialize_KD_UI_HANDLE FAILED!\""},
      {MC_UNSERIALIZE_KD_STATUS, "!\"UnSerialize_KD_STATUS FAILED!\""},
      {MC_UNSERIALIZE_ULONG, "!\"UnSerialize_ULONG FAILED!\""},
      {MC_UNSERIALIZE_WCHAR, "!\"UnSerialize_WCHAR FAILED!\""},
      {MC_ALLOC_STRING, "!\"Alloc_STRING FAILED!\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dvtest::Narrow(MarshalCheckText(c.check)), c.text);
  EXPECT_EQ(dvtest::Narrow(MarshalCheckText(MC_COUNT)), "");
}

// ---- Reading -------------------------------------------------------------------------------

// Reads a reply of the shape (4-byte out-argument, result) the way a host proxy does.
struct Outcome {
  int ok;
  uint32_t out;
  uint32_t result;
  std::vector<MarshalCheck> reported;
  std::vector<std::string> values;
};

Outcome ReadOutAndResult(const Bytes& reply, bool haveOut,
                         uint32_t flagsOfResult = MARSHAL_RESULT) {
  g_reported.clear();
  g_values.clear();
  Outcome o{0, 0xAAAAAAAA, 0xBBBBBBBB, {}, {}};
  MarshalReply in;
  o.ok = MarshalReplyBegin(&in, reply.data(), static_cast<uint32_t>(reply.size()), &kReporter) &&
         MarshalGetOut(&in, haveOut ? &o.out : nullptr, 4, 4, MC_UNSERIALIZE_ULONG,
                       MARSHAL_CHECK_END, nullptr) &&
         MarshalGetOut(&in, &o.result, 4, 4, MC_UNSERIALIZE_KD_STATUS, flagsOfResult, nullptr);
  o.reported = g_reported;
  o.values = g_values;
  return o;
}

TEST_F(MarshalTest, EveryReplyCheckRejectsItsTamperedReply) {
  // 70 bytes: header, out-argument record at 24, result record at 46, end marker.
  const Bytes good = Message(0x1007).Value32(7).Value32(42).Build();
  auto with = [&](size_t at, uint32_t value, size_t width = 1) {
    Bytes b = good;
    for (size_t i = 0; i < width; ++i) b[at + width - 1 - i] = static_cast<uint8_t>(value >> 8 * i);
    return b;
  };
  Bytes plusOne = good;
  plusOne.push_back(0);
  constexpr uint32_t kUntouched = 0xAAAAAAAA;
  struct Case {
    const char* name;
    Bytes reply;
    bool haveOut;
    MarshalCheck check;  // MC_NONE: accepted
    uint32_t out;        // what the out-argument holds afterwards
    const char* values;  // what the report shows of the offending fields
  };
  const Case cases[] = {
      {"good", good, true, MC_NONE, 7, ""},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 23), true,
       MC_UNSERIALIZE_FUNC_HEADER, kUntouched, "received 0x17"},
      {"total one less than received", with(4, 69, 4), true, MC_BUFFER_INTEGRITY, kUntouched,
       "total 0x45, received 0x46"},
      {"one byte more than the total", plusOne, true, MC_BUFFER_INTEGRITY, kUntouched,
       "total 0x46, received 0x47"},
      {"missing 0x11 after the out-argument", with(24 + 20, 0x12), true, MC_BUFFER_INTEGRITY, 7,
       "record end 0x12 at 0x2c"},
      {"value for a null out-argument", good, false, MC_VALUE_FOR_NULL_POINTER, kUntouched, ""},
      {"null marker for a null out-argument", Message(0x1007).Null().Value32(42).Build(), false,
       MC_NONE, kUntouched, ""},
      {"null marker where a value is due", Message(0x1007).Null().Value32(42).Build(), true,
       MC_NULL_WHERE_VALUE_DUE, kUntouched, ""},
      {"null marker for the result", Message(0x1007).Value32(7).Null().Build(), true,
       MC_NULL_WHERE_VALUE_DUE, 7, ""},
      {"record header cut short", Message(0x1007).Value32(7).Raw({0, 0, 0, 0x16, 0, 0}).Build(),
       true, MC_UNSERIALIZE_DATA_HEADER, 7, "left 0x8"},
      {"bufSize below 18 would wrap", with(24, 17, 4), true, MC_PAYLOAD_DOES_NOT_FIT, kUntouched,
       "bufSize 0x11, left 0x1e"},
      {"bufSize 0xFFFFFFFF", with(24, 0xFFFFFFFF, 4), true, MC_PAYLOAD_DOES_NOT_FIT, kUntouched,
       "bufSize 0xffffffff, left 0x1e"},
      {"result payload one short of the end", with(46, 25, 4), true, MC_NONE, 7, ""},
      {"result payload equal to what is left", with(46, 26, 4), true, MC_PAYLOAD_DOES_NOT_FIT, 7,
       "bufSize 0x1a, left 0x8"},
      {"count larger than the storage", with(24 + 8, 2, 4), true, MC_UNSERIALIZE_ULONG, kUntouched,
       "count 0x2, element 0x4, payload 0x4, structSize 0x4, storage 0x4"},
      {"count times size wraps 32 bits", with(24 + 8, 0x40000001, 4), true, MC_UNSERIALIZE_ULONG,
       kUntouched, "count 0x40000001, element 0x4, payload 0x4, structSize 0x4, storage 0x4"},
      {"structSize smaller than one value", with(24 + 4, 3, 4), true, MC_UNSERIALIZE_ULONG,
       kUntouched, "count 0x1, element 0x4, payload 0x4, structSize 0x3, storage 0x4"},
      {"count 0 copies nothing", with(24 + 8, 0, 4), true, MC_NONE, kUntouched, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = ReadOutAndResult(c.reply, c.haveOut);
    EXPECT_EQ(o.ok, c.check == MC_NONE ? 1 : 0);
    if (c.check == MC_NONE) {
      EXPECT_TRUE(o.reported.empty());
      EXPECT_EQ(o.result, 42u);
    } else {
      EXPECT_EQ(o.reported, std::vector<MarshalCheck>{c.check});
      EXPECT_EQ(o.values, std::vector<std::string>{c.values});
      EXPECT_EQ(o.result, 0xBBBBBBBBu);
    }
    EXPECT_EQ(o.out, c.out);
  }
  // Missing reply altogether.
  g_reported.clear();
  MarshalReply in;
  EXPECT_EQ(MarshalReplyBegin(&in, nullptr, 0, &kReporter), 0);
  EXPECT_EQ(g_reported, std::vector<MarshalCheck>{MC_UNSERIALIZE_FUNC_HEADER});
  EXPECT_EQ(g_values, std::vector<std::string>{"received 0x0"});

  // A 33-byte reply holding "NULL_PTR!" at 24 is too short to be a null marker.
  Bytes shortMarker = Message(0x1004).Raw({'N', 'U', 'L', 'L', '_', 'P', 'T', 'R', '!'}).Build();
  shortMarker.resize(33);
  shortMarker[7] = 33;
  g_reported.clear();
  g_values.clear();
  ASSERT_EQ(MarshalReplyBegin(&in, shortMarker.data(), 33, &kReporter), 1);
  EXPECT_EQ(MarshalGetOut(&in, nullptr, 4, 4, MC_NONE, MARSHAL_CHECK_END, nullptr), 0);
  EXPECT_EQ(g_reported, std::vector<MarshalCheck>{MC_UNSERIALIZE_DATA_HEADER});
  EXPECT_EQ(g_values, std::vector<std::string>{"left 0x9"});
}

TEST_F(MarshalTest, ReturnedStringsAreAllocatedTerminatedAndFreed) {
  // A string without its NUL still comes back terminated.
  Bytes reply = Message(0x1015).Record(4, 1, 1, {'o', 0, 'k', 0}).Value32(0).Build();
  MarshalReply in;
  WCHAR* text = nullptr;
  ASSERT_EQ(MarshalReplyBegin(&in, reply.data(), static_cast<uint32_t>(reply.size()), &kReporter),
            1);
  ASSERT_EQ(MarshalGetString(&in, &text, 0, MARSHAL_CHECK_END), 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(dvtest::Narrow(text), "ok");
  // A null marker frees what the pointer held.
  Bytes none = Message(0x1015).Null().Value32(0).Build();
  ASSERT_EQ(MarshalReplyBegin(&in, none.data(), static_cast<uint32_t>(none.size()), &kReporter), 1);
  ASSERT_EQ(MarshalGetString(&in, &text, 0, MARSHAL_CHECK_END), 1);
  EXPECT_EQ(text, nullptr);
  // An odd structSize larger than the payload: the copy stops at the payload.
  Bytes odd = Message(0x1015).Record(7, 1, 1, {'a', 0}).Value32(0).Build();
  ASSERT_EQ(MarshalReplyBegin(&in, odd.data(), static_cast<uint32_t>(odd.size()), &kReporter), 1);
  ASSERT_EQ(MarshalGetString(&in, &text, 0, MARSHAL_CHECK_END), 1);
  EXPECT_EQ(dvtest::Narrow(text), "a");
  MemFree(text);
}

}  // namespace
