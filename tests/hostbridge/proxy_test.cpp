// HostCall and the eleven proxies against a scripted host: the exact requests they send, the
// replies they accept, and every reply they must refuse.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hostbridge/hostbridge.h"
#include "runtime/runtime.h"
#include "tests/hostbridge/scripted_host.h"

namespace {

using hosttest::Bytes;
using hosttest::Message;
using hosttest::ScriptedHost;

class ProxyTest : public ::testing::Test {
 protected:
  dvtest::Scope scope_;
  ScriptedHost host_{scope_.keld()};
};

const uint8_t kAddress16[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(ProxyTest, CloseHandleSendsTheFortyEightByteMessageInItsEnvelope) {
  host_.Reply(Message(0x1004).Value32(1).Build());
  EXPECT_EQ(HostCloseHandle(0x7C), 1);
  ASSERT_EQ(host_.envelopes().size(), 1u);
  const Bytes expected = {
      0x06, 0x03, 0,    0,    0x30, 0,    0,    0,                                // envelope
      0,    0,    0x10, 0x04, 0,    0,    0,    0x30, 0, 0, 0, 6, 0, 0, 0, 0x18,  // header
      0,    0,    0,    0,    0,    0,    0,    0,                                //
      0,    0,    0,    0x16, 0,    0,    0,    4,    0, 0, 0, 1, 0, 0, 0, 1,     // record
      0x7C, 0,    0,    0,    0x11, 0x11, 0x22, 0x22};
  EXPECT_EQ(host_.envelopes()[0], expected);
}

TEST_F(ProxyTest, EveryProxySendsItsRecordsInArgumentOrder) {
  uint8_t buffer[4096] = {'d', 'a', 't', 'a'};
  DWORD count = 0;
  uint8_t wsadata[400] = {};
  const uint8_t overlapped[20] = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t security[12] = {12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  Bytes address8(kAddress16, kAddress16 + 8);
  Bytes padded8 = address8;
  padded8.resize(16, 0);
  struct Case {
    const char* name;
    std::function<void()> call;
    Bytes expected;
  };
  const Case cases[] = {
      {"ReadFile, null out-pointers: 109 bytes",
       [&] { HostReadFile(0x10, buffer, 100, nullptr, nullptr); },
       Message(0x1001).Value32(0x10).OutBuffer(100).Value32(100).Null().Null().Build()},
      {"ReadFile with both pointers", [&] { HostReadFile(0x10, buffer, 4096, &count, overlapped); },
       Message(0x1001)
           .Value32(0x10)
           .OutBuffer(4096)
           .Value32(4096)
           .Out(4)
           .Struct(Bytes(overlapped, overlapped + 20))
           .Build()},
      {"CreateFile to write",
       [&] { HostCreateFile(u"dvreader.dat", 0x40000000, 0, nullptr, 2, 0x80, 0); },
       Message(0x1002)
           .String(u"dvreader.dat")
           .Value32(0x40000000)
           .Value32(0)
           .Null()
           .Value32(2)
           .Value32(0x80)
           .Value32(0)
           .Build()},
      {"CreateFile with security attributes",
       [&] { HostCreateFile(u"x", 0x80000000, 1, security, 3, 0x80, 7); },
       Message(0x1002)
           .String(u"x")
           .Value32(0x80000000)
           .Value32(1)
           .Struct(Bytes(security, security + 12))
           .Value32(3)
           .Value32(0x80)
           .Value32(7)
           .Build()},
      {"WriteFile", [&] { HostWriteFile(0x10, buffer, 4, &count, nullptr); },
       Message(0x1003)
           .Value32(0x10)
           .InBuffer({'d', 'a', 't', 'a'})
           .Value32(4)
           .Out(4)
           .Null()
           .Build()},
      {"GetFileSize", [&] { HostGetFileSize(0x10, &count); },
       Message(0x1007).Value32(0x10).Out(4).Build()},
      {"GetFileSize without the high part", [&] { HostGetFileSize(0x10, nullptr); },
       Message(0x1007).Value32(0x10).Null().Build()},
      {"WSAStartup", [&] { HostWSAStartup(0x202, wsadata); },
       Message(0x100f).Value16(0x202).Out(400).Build()},
      {"socket", [&] { HostSocket(2, 1, 0); },
       Message(0x1012).Value32(2).Value32(1).Value32(0).Build()},
      {"closesocket", [&] { HostCloseSocket(0x20); }, Message(0x1013).Value32(0x20).Build()},
      {"connect, 16 bytes", [&] { HostConnect(0x20, kAddress16, 16); },
       Message(0x1015)
           .Value32(0x20)
           .SockAddr(Bytes(kAddress16, kAddress16 + 16))
           .Value32(16)
           .Build()},
      {"connect, 8 bytes send 16 with count 8", [&] { HostConnect(0x20, kAddress16, 8); },
       Message(0x1015).Value32(0x20).Record(16, 8, 8, padded8).Value32(8).Build()},
      {"send", [&] { HostSend(0x20, buffer, 3, 0); },
       Message(0x1017).Value32(0x20).InBuffer({'d', 'a', 't'}).Value32(3).Value32(0).Build()},
      {"recv", [&] { HostRecv(0x20, buffer, 4096, 2); },
       Message(0x1018).Value32(0x20).OutBuffer(4096).Value32(4096).Value32(2).Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(host_.LastMessage(), c.expected);
  }
  // The sizes that the format promises.
  HostReadFile(0x10, buffer, 100, nullptr, nullptr);
  EXPECT_EQ(host_.LastMessage().size(), 109u);
  HostCreateFile(u"dvreader.dat", 0x40000000, 0, nullptr, 2, 0x80, 0);
  const Bytes name = host_.LastMessage();
  EXPECT_EQ((Bytes{name[24], name[25], name[26], name[27]}), (Bytes{0, 0, 0, 44}));
  Bytes large(5000, 0x33);
  HostSend(0x20, large.data(), 5000, 0);
  EXPECT_EQ(host_.LastMessage().size(), 5000u + 110u);
  EXPECT_EQ(host_.envelopes().back().size(), 5000u + 110u + 8u);
}

TEST_F(ProxyTest, RepliesFillOutArgumentsResultsAndTheLastError) {
  uint8_t buffer[16] = {};
  DWORD count = 0;
  host_.Reply(Message(0x1001)
                  .ErrorCode(0x26)
                  .Record(16, 5, 16, {'h', 'e', 'l', 'l', 'o'})
                  .Value32(5)
                  .Value32(1)
                  .Build());
  EXPECT_EQ(HostReadFile(0x10, buffer, 16, &count, nullptr), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(KdGetLastError(), 0x26u);

  host_.Reply(Message(0x1002).ErrorCode(183).Value32(0x104).Build());
  EXPECT_EQ(HostCreateFile(u"f", 0x40000000, 0, nullptr, 2, 0x80, 0), 0x104u);
  EXPECT_EQ(KdGetLastError(), 183u);

  host_.Reply(Message(0x1003).Value32(4).Value32(1).Build());
  EXPECT_EQ(HostWriteFile(0x104, buffer, 4, &count, nullptr), 1);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(KdGetLastError(), 0u);

  host_.Reply(Message(0x1007).Value32(1).Value32(0x20).Build());
  DWORD high = 0;
  EXPECT_EQ(HostGetFileSize(0x104, &high), 0x20u);
  EXPECT_EQ(high, 1u);

  // A host's own failure value comes back as it came, its error in the last error.
  host_.Reply(Message(0x1002).ErrorCode(2).Value32(0xFFFFFFFF).Build());
  EXPECT_EQ(HostCreateFile(u"f", 0x80000000, 1, nullptr, 3, 0x80, 0), 0xFFFFFFFFu);
  EXPECT_EQ(KdGetLastError(), 2u);
  host_.Reply(Message(0x1015).ErrorCode(10061).Value32(0xFFFFFFFF).Build());
  EXPECT_EQ(HostConnect(0x20, kAddress16, 16), -1);
  EXPECT_EQ(KdGetLastError(), 10061u);

  host_.Reply(Message(0x1018).Record(16, 3, 16, {'a', 'b', 'c'}).Value32(3).Build());
  EXPECT_EQ(HostRecv(0x20, buffer, 16, 0), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  host_.Reply(Message(0x1017).Value32(9).Build());
  EXPECT_EQ(HostSend(0x20, buffer, 9, 0), 9);
  host_.Reply(Message(0x1012).Value32(0x30).Build());
  EXPECT_EQ(HostSocket(2, 1, 0), 0x30u);
  host_.Reply(Message(0x1013).Value32(0).Build());
  EXPECT_EQ(HostCloseSocket(0x30), 0);
  host_.Reply(Message(0x1004).Value32(0).Build());
  EXPECT_EQ(HostCloseHandle(0x30), 0);  // FALSE from the host is returned as it came
}

TEST_F(ProxyTest, WSAStartupTakesExactlyOneRecordAndClearsTheVendorPointer) {
  Bytes data(400, 0x5A);
  uint8_t record[400];
  auto reply = [&](uint32_t count, size_t payload) {
    return Message(0x100f).Record(400, count, 1, Bytes(payload, 0x5A)).Value32(0).Build();
  };
  host_.Reply(reply(1, 400));
  std::fill(record, record + 400, 0);
  EXPECT_EQ(HostWSAStartup(0x202, record), 0);
  EXPECT_EQ(record[395], 0x5A);
  EXPECT_EQ((Bytes(record + 396, record + 400)), (Bytes{0, 0, 0, 0}));

  for (auto [count, payload] :
       {std::pair{0u, size_t{400}}, std::pair{2u, size_t{800}}, std::pair{1u, size_t{399}}}) {
    SCOPED_TRACE(count);
    host_.Reply(reply(count, payload));
    std::fill(record, record + 400, 0);
    EXPECT_EQ(HostWSAStartup(0x202, record), -1);
  }
  // With no record to fill, the host's null marker is accepted.
  host_.Reply(Message(0x100f).Null().Value32(10014).Build());
  EXPECT_EQ(HostWSAStartup(0x202, nullptr), 10014);
}

TEST_F(ProxyTest, ReadFileRefusesEveryBadReply) {
  const Bytes good = Message(0x1001)
                         .ErrorCode(7)
                         .Record(8, 4, 8, {'a', 'b', 'c', 'd'})
                         .Value32(4)
                         .Value32(1)
                         .Build();
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes plusOne = good;
  plusOne.push_back(0);
  struct Case {
    const char* name;
    Bytes answer;  // the whole answer, envelope prefix included
    bool bufferWritten;
    DWORD bytesRead;
    DWORD lastError;  // 0x77: the header was refused before it was stored
  };
  const Case cases[] = {
      {"total one more than received", hosttest::Wrap(with(7, good[7] + 1)), false, 99, 0x77},
      {"one byte more than the total", hosttest::Wrap(plusOne), false, 99, 0x77},
      {"shorter than a header", hosttest::Wrap(Bytes(good.begin(), good.begin() + 20)), false, 99,
       0x77},
      {"more bytes than asked for",
       hosttest::Wrap(
           Message(0x1001).Record(16, 9, 16, Bytes(9, 'z')).Value32(9).Value32(1).Build()),
       false, 99, 0},
      {"null marker for a given buffer",
       hosttest::Wrap(Message(0x1001).Null().Value32(4).Value32(1).Build()), false, 99, 0},
      {"no 0x11 after the buffer", hosttest::Wrap(with(24 + 16 + 4, 0)), true, 99, 7},
      {"null marker for the result",
       hosttest::Wrap(
           Message(0x1001).Record(8, 4, 8, {'a', 'b', 'c', 'd'}).Value32(4).Null().Build()),
       true, 4, 0},
      {"answer prefix shorter than 8", Bytes{0x06, 0x03, 0, 0, 0}, false, 99, 0x77},
      {"answer prefix length lies",
       [&] {
         Bytes a = hosttest::Wrap(good);
         a[4] += 1;
         return a;
       }(),
       false, 99, 0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Answer(c.answer);
    KdSetLastError(0x77);
    uint8_t buffer[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    DWORD bytesRead = 99;
    EXPECT_EQ(HostReadFile(0x10, buffer, 8, &bytesRead, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), c.bufferWritten ? "abcd" : "----");
    EXPECT_EQ(buffer[4], '-');
    EXPECT_EQ(bytesRead, c.bytesRead);
    EXPECT_EQ(KdGetLastError(), c.lastError);
  }
}

TEST_F(ProxyTest, RecvRefusesMoreBytesThanAskedAndCopiesNothing) {
  uint8_t buffer[8] = {};
  host_.Reply(Message(0x1018).Record(8, 9, 8, Bytes(9, 'x')).Value32(9).Build());
  EXPECT_EQ(HostRecv(0x20, buffer, 8, 0), -1);
  EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0));
  // A payload larger than its record's count is fine: only count bytes are taken.
  host_.Reply(Message(0x1018).Record(8, 2, 8, Bytes(6, 'y')).Value32(2).Build());
  EXPECT_EQ(HostRecv(0x20, buffer, 8, 0), 2);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{'y', 'y', 0}));
}

TEST_F(ProxyTest, FailedExchangesGiveEachProxyItsFailureResult) {
  uint8_t buffer[8];
  DWORD n = 0;
  uint8_t wsadata[400];
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t failure;
  };
  const Case proxies[] = {
      {"ReadFile", [&] { return static_cast<uint32_t>(HostReadFile(1, buffer, 8, &n, nullptr)); },
       0},
      {"CreateFile", [&] { return HostCreateFile(u"f", 0, 0, nullptr, 3, 0, 0); }, 0xFFFFFFFF},
      {"WriteFile", [&] { return static_cast<uint32_t>(HostWriteFile(1, buffer, 8, &n, nullptr)); },
       0},
      {"CloseHandle", [&] { return static_cast<uint32_t>(HostCloseHandle(1)); }, 0},
      {"GetFileSize", [&] { return HostGetFileSize(1, &n); }, 0xFFFFFFFF},
      {"WSAStartup", [&] { return static_cast<uint32_t>(HostWSAStartup(0x202, wsadata)); },
       0xFFFFFFFF},
      {"socket", [&] { return HostSocket(2, 1, 0); }, 0xFFFFFFFF},
      {"closesocket", [&] { return static_cast<uint32_t>(HostCloseSocket(1)); }, 0xFFFFFFFF},
      {"connect", [&] { return static_cast<uint32_t>(HostConnect(1, kAddress16, 16)); },
       0xFFFFFFFF},
      {"send", [&] { return static_cast<uint32_t>(HostSend(1, buffer, 8, 0)); }, 0xFFFFFFFF},
      {"recv", [&] { return static_cast<uint32_t>(HostRecv(1, buffer, 8, 0)); }, 0xFFFFFFFF},
  };
  const struct {
    const char* name;
    Bytes answer;
    const char* debug;
  } answers[] = {
      {"short answer", Bytes{1, 2, 3}, "\nThe received size is smaller than the expected size!!!!"},
      {"lying prefix", Bytes{0x06, 0x03, 0, 0, 9, 0, 0, 0, 1, 2},
       "\nThe received size is different than the expected size!!!!"},
      {"empty reply", hosttest::Wrap({}), ""},
      {"a reply of another shape", hosttest::Wrap(Message(0x1004).Null().Null().Null().Build()),
       ""},
  };
  for (const auto& a : answers) {
    for (const Case& p : proxies) {
      SCOPED_TRACE(std::string(a.name) + " to " + p.name);
      host_.Answer(a.answer);
      scope_.keld().ClearDebug();
      EXPECT_EQ(p.call(), p.failure);
      EXPECT_EQ(scope_.keld().DebugText(), a.debug);
    }
  }
  host_.Unreachable();
  for (const Case& p : proxies) {
    SCOPED_TRACE(std::string("unreachable host to ") + p.name);
    EXPECT_EQ(p.call(), p.failure);
  }
}

TEST_F(ProxyTest, HostCallHandsBackTheReplyOrNothing) {
  uint32_t length = 0;
  uint8_t* reply = nullptr;
  const uint8_t message[4] = {1, 2, 3, 4};
  EXPECT_EQ(HostCall(4, nullptr, &length, &reply), E_FAIL_STATUS);
  EXPECT_EQ(HostCall(4, message, nullptr, &reply), E_FAIL_STATUS);
  EXPECT_EQ(HostCall(4, message, &length, nullptr), E_FAIL_STATUS);

  host_.Answer({0, 0, 0, 0, 3, 0, 0, 0, 7, 8, 9});  // the first prefix word is not read
  ASSERT_EQ(HostCall(4, message, &length, &reply), STATUS_SUCCESS);
  EXPECT_EQ(host_.envelopes().back(), (Bytes{0x06, 0x03, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{7, 8, 9}));
  // A block the pointer already holds is replaced, and a failure leaves the pointer null.
  ASSERT_EQ(HostCall(4, message, &length, &reply), STATUS_SUCCESS);
  host_.Answer({1});
  EXPECT_EQ(HostCall(4, message, &length, &reply), E_FAIL_STATUS);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(ProxyTest, NothingIsLeftBehindOnAnyPath) {
  uint8_t buffer[64];
  DWORD n;
  const Bytes answers[] = {
      hosttest::Wrap(Message(0x1001).Record(64, 4, 64, {1, 2, 3, 4}).Value32(4).Value32(1).Build()),
      hosttest::Wrap(
          Message(0x1001).Record(64, 99, 64, {1, 2, 3, 4}).Value32(4).Value32(1).Build()),
      Bytes{1, 2},
      Bytes{0x06, 0x03, 0, 0, 9, 0, 0, 0, 1, 2},
  };
  for (const Bytes& answer : answers) {
    host_.Answer(answer);
    HostReadFile(1, buffer, 64, &n, nullptr);  // warm up the heap's classes
    const uint32_t pages = scope_.keld().PagesOut();
    for (int i = 0; i < 2000; ++i) HostReadFile(1, buffer, 64, &n, nullptr);
    EXPECT_EQ(scope_.keld().PagesOut(), pages);
  }
}

// Walks the page budget up from nothing: each step fails cleanly or succeeds, and no step
// keeps a page (the request, its growth, the envelope and the reply are all large blocks).
TEST_F(ProxyTest, EveryAllocationFailureIsACleanFailure) {
  Bytes big(20000, 0x41);
  Bytes buffer(20000, 0);
  struct Case {
    const char* name;
    Bytes reply;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"send", Message(0x1017).Value32(20000).Build(),
       [&] { return HostSend(1, big.data(), 20000, 0); }},
      {"recv", Message(0x1018).Record(20000, 20000, 20000, big).Value32(20000).Build(),
       [&] { return HostRecv(1, buffer.data(), 20000, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Reply(c.reply);
    ASSERT_EQ(c.call(), 20000);  // warm up the heap
    const uint32_t base = scope_.keld().PagesOut();
    bool succeeded = false;
    uint32_t failures = 0;
    for (uint32_t extra = 0; extra < 64 && !succeeded; ++extra) {
      SCOPED_TRACE(extra);
      scope_.keld().SetPageCap(base + extra);
      const int result = c.call();
      scope_.keld().SetPageCap(0);
      EXPECT_TRUE(result == -1 || result == 20000) << result;
      succeeded = result == 20000;
      failures += succeeded ? 0 : 1;
      EXPECT_EQ(scope_.keld().PagesOut(), base);
    }
    EXPECT_TRUE(succeeded);
    // Request, envelope and reply each need pages of their own: three budgets fail at least.
    EXPECT_GE(failures, 3u);
  }
}

}  // namespace
