// The host executor against real files in a scratch directory and a loopback TCP peer.
#include "platform/host/executor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "tests/platform/host/echo_server.h"
#include "tests/platform/host/wire_builder.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using hosttest::Reply;
using hosttest::Request;

constexpr uint32_t kRead = 0x80000000u;
constexpr uint32_t kWrite = 0x40000000u;
constexpr uint32_t kInvalid = 0xFFFFFFFFu;

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { executor_ = MakeExecutor({}); }

  std::unique_ptr<host::Executor> MakeExecutor(std::vector<host::AddressMapping> map) {
    host::Settings settings;
    settings.addressMap = std::move(map);
    return MakeExecutorWith(std::move(settings));
  }

  std::unique_ptr<host::Executor> MakeExecutorWith(host::Settings settings) {
    settings.dataDirectory = dir_.path();
    std::string error;
    auto executor = host::Executor::Create(settings, &error, shares_);
    EXPECT_NE(executor, nullptr) << error;
    return executor;
  }

  Reply Call(const Request& request, host::Executor* executor = nullptr) {
    auto bytes = request.Build();
    return hosttest::ParseReply((executor ? executor : executor_.get())->Execute(bytes));
  }

  Reply Create(const std::string& name, uint32_t access, uint32_t share, uint32_t disposition,
               host::Executor* executor = nullptr) {
    return Call(Request(host::kCreateFileW)
                    .String(U16(name))
                    .Value32(access)
                    .Value32(share)
                    .Null()
                    .Value32(disposition)
                    .Value32(0x80)
                    .Value32(0),
                executor);
  }

  Reply Write(uint32_t handle, const std::string& text) {
    return Call(Request(host::kWriteFile)
                    .Value32(handle)
                    .InBuffer(std::vector<uint8_t>(text.begin(), text.end()))
                    .Value32(static_cast<uint32_t>(text.size()))
                    .Out(4)
                    .Null());
  }

  Reply Read(uint32_t handle, uint32_t n) {
    return Call(Request(host::kReadFile).Value32(handle).OutBuffer(n).Value32(n).Out(4).Null());
  }

  Reply Close(uint32_t handle) { return Call(Request(host::kCloseHandle).Value32(handle)); }

  std::string Contents(const std::string& name) {
    std::ifstream in(dir_.File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_.File(name), std::ios::binary) << text;
  }

  dvtest::ScratchDir dir_{"dvhost-test"};
  std::shared_ptr<host::ShareRegistry> shares_ = host::MakeShareRegistry();
  std::unique_ptr<host::Executor> executor_;
};

TEST_F(ExecutorTest, WritesReadsBackAndSizesAFile) {
  Reply created = Create("dvreader.dat", kWrite, 0, 2);
  ASSERT_EQ(created.errorCode, 0u);
  const uint32_t handle = created.Result();
  ASSERT_NE(handle, kInvalid);
  ASSERT_NE(handle, 0u);

  Reply written = Write(handle, "sealed bytes");
  ASSERT_EQ(written.records.size(), 2u);
  EXPECT_EQ(written.records[0].Value(), 12u);
  EXPECT_EQ(written.Result(), 1u);
  // CloseHandle's reply is the 48-byte message of one result record.
  auto closed = executor_->Execute(Request(host::kCloseHandle).Value32(handle).Build());
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x10, 0x04, 0, 0, 0, 0x30, 0, 0, 0, 6,    0,    0,    0,    0x18,
      0,    0,    0,    0,    0, 0, 0, 0,    0, 0, 0, 0x16, 0,    0,    0,    4,
      0,    0,    0,    1,    0, 0, 0, 1,    1, 0, 0, 0,    0x11, 0x11, 0x22, 0x22};
  EXPECT_EQ(closed, expected);
  EXPECT_EQ(Contents("dvreader.dat"), "sealed bytes");

  Reply opened = Create("dvreader.dat", kRead, 1, 3);
  ASSERT_EQ(opened.errorCode, 0u);
  const uint32_t reader = opened.Result();
  Reply size = Call(Request(host::kGetFileSize).Value32(reader).Out(4));
  EXPECT_EQ(size.Result(), 12u);
  EXPECT_EQ(size.records[0].Value(), 0u);  // high part

  Reply read = Read(reader, 64);
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[0].structSize, 64u);
  EXPECT_EQ(read.records[0].capacity, 64u);
  EXPECT_EQ(read.records[0].count, 12u);
  EXPECT_EQ(std::string(read.records[0].payload.begin(), read.records[0].payload.end()),
            "sealed bytes");
  EXPECT_EQ(read.records[1].Value(), 12u);
  EXPECT_EQ(read.Result(), 1u);
  Reply atEnd = Read(reader, 64);  // end of file: success with nothing read
  EXPECT_EQ(atEnd.Result(), 1u);
  EXPECT_EQ(atEnd.records[1].Value(), 0u);
  EXPECT_EQ(Close(reader).Result(), 1u);
  EXPECT_EQ(executor_->OpenCount(), 0u);
}

TEST_F(ExecutorTest, DispositionsFollowWindows) {
  struct Case {
    const char* name;
    bool exists;
    uint32_t access;
    uint32_t disposition;
    bool opens;
    uint32_t error;
    const char* after;  // contents afterwards; null: no file
  };
  const Case cases[] = {
      {"create-new, absent", false, kWrite, 1, true, 0, ""},
      {"create-new, present", true, kWrite, 1, false, 80, "old"},
      {"create-always, absent", false, kWrite, 2, true, 0, ""},
      {"create-always, present truncates", true, kWrite, 2, true, 183, ""},
      {"create-always, read-only access still truncates", true, kRead, 2, true, 183, ""},
      {"open-existing, absent", false, kRead, 3, false, 2, nullptr},
      {"open-existing, present keeps", true, kRead, 3, true, 0, "old"},
      {"open-always, absent", false, kRead, 4, true, 0, ""},
      {"open-always, present keeps", true, kRead, 4, true, 183, "old"},
      {"truncate-existing, absent", false, kWrite, 5, false, 2, nullptr},
      {"truncate-existing, present", true, kWrite, 5, true, 0, ""},
      {"truncate-existing needs write access", true, kRead, 5, false, 87, "old"},
      {"disposition 0", false, kWrite, 0, false, 87, nullptr},
      {"disposition 6", false, kWrite, 6, false, 87, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.File("f"));
    if (c.exists) Put("f", "old");
    Reply r = Create("f", c.access, 0, c.disposition);
    EXPECT_EQ(r.errorCode, c.error);
    EXPECT_EQ(r.Result() != kInvalid, c.opens);
    if (c.opens) Close(r.Result());
    if (c.after == nullptr) {
      EXPECT_FALSE(fs::exists(dir_.File("f")));
    } else {
      EXPECT_EQ(Contents("f"), c.after);
    }
  }
  EXPECT_EQ(executor_->OpenCount(), 0u);
}

TEST_F(ExecutorTest, NamesThatAreNotPlainFileNamesAreRefused) {
  fs::create_directory(dir_.File("sub"));
  const std::u16string names[] = {u"../escape", u"sub/f",    u"sub\\f",
                                  u"C:f",       u"f:stream", u".",
                                  u"..",        u"",         u"/etc/passwd",
                                  u"a\x0001",   u"sub",      std::u16string(1, u'\xD800')};
  for (const auto& name : names) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    Reply r = Call(Request(host::kCreateFileW)
                       .String(name)
                       .Value32(kWrite)
                       .Value32(0)
                       .Null()
                       .Value32(2)
                       .Value32(0x80)
                       .Value32(0));
    EXPECT_EQ(r.Result(), kInvalid);
    EXPECT_EQ(r.errorCode, host::kErrorAccessDenied);
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "escape"));
  EXPECT_TRUE(fs::is_empty(dir_.File("sub")));
  // A name beyond ASCII is a plain name too.
  Reply ok = Call(Request(host::kCreateFileW)
                      .String(u"\u00e9t\u00e9-\U0001F600")
                      .Value32(kWrite)
                      .Value32(0)
                      .Null()
                      .Value32(2)
                      .Value32(0x80)
                      .Value32(0));
  EXPECT_NE(ok.Result(), kInvalid);
  EXPECT_TRUE(fs::exists(dir_.File("\xC3\xA9t\xC3\xA9-\xF0\x9F\x98\x80")));
}

// A name in the data directory that is a link leads nowhere: no symbolic link is followed, no
// file with a second hard link is opened, and what a link points at stays as it was.
TEST_F(ExecutorTest, PlantedLinksAreRefusedAndTheirTargetsKept) {
  dvtest::ScratchDir outside("dvhost-test");
  const fs::path secret = outside.File("secret");
  const fs::path absent = outside.File("absent");
  std::ofstream(secret, std::ios::binary) << "outside";
  Put("inside", "inside");
  struct Link {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Link links[] = {
      {"symlink to an outside file", [&](const fs::path& at) { fs::create_symlink(secret, at); }},
      {"symlink to a file inside", [&](const fs::path& at) { fs::create_symlink("inside", at); }},
      {"dangling symlink", [&](const fs::path& at) { fs::create_symlink(absent, at); }},
      {"symlink to a directory",
       [&](const fs::path& at) { fs::create_directory_symlink(outside.path(), at); }},
      {"hard link to an outside file",
       [&](const fs::path& at) { fs::create_hard_link(secret, at); }},
  };
  struct Open {
    const char* name;
    uint32_t access;
    uint32_t disposition;
    uint32_t error;
  };
  // CREATE_NEW finds the name taken, as for any file; the others are refused.
  const Open opens[] = {
      {"create-new", kWrite, 1, host::kErrorFileExists},
      {"create-always", kWrite, 2, host::kErrorAccessDenied},
      {"create-always, read access", kRead, 2, host::kErrorAccessDenied},
      {"open-existing, read", kRead, 3, host::kErrorAccessDenied},
      {"open-existing, write", kWrite, 3, host::kErrorAccessDenied},
      {"open-always", kRead | kWrite, 4, host::kErrorAccessDenied},
      {"truncate-existing", kWrite, 5, host::kErrorAccessDenied},
  };
  const fs::path at = dir_.File("dvreader.dat");
  for (const Link& link : links) {
    for (const Open& open : opens) {
      SCOPED_TRACE(std::string(link.name) + ", " + open.name);
      fs::remove(at);
      link.plant(at);
      Reply r = Create("dvreader.dat", open.access, 7, open.disposition);
      EXPECT_EQ(r.Result(), kInvalid);
      EXPECT_EQ(r.errorCode, open.error);
      if (r.Result() != kInvalid) Close(r.Result());
      EXPECT_EQ(Contents("inside"), "inside");
      std::ifstream in(secret, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
      EXPECT_FALSE(fs::exists(absent));
      EXPECT_TRUE(fs::is_symlink(at) || fs::hard_link_count(at) == 2) << "the link was replaced";
    }
  }
  fs::remove(at);
  EXPECT_EQ(fs::hard_link_count(secret), 1u);
  EXPECT_EQ(executor_->OpenCount(), 0u);
}

// Many sessions create the same new file at once: exactly one gets it.
TEST_F(ExecutorTest, CreateNewHasOneWinner) {
  constexpr int kSessions = 8;
  std::vector<std::unique_ptr<host::Executor>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(MakeExecutor({}));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove(dir_.File("new"));
    std::latch start(kSessions);
    std::vector<Reply> replies(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = Create("new", kWrite, 7, 1, sessions[i].get());
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (int i = 0; i < kSessions; ++i) {
      if (replies[i].Result() != kInvalid) {
        ++winners;
        EXPECT_EQ(replies[i].errorCode, 0u);
        Call(Request(host::kCloseHandle).Value32(replies[i].Result()), sessions[i].get());
      } else {
        EXPECT_EQ(replies[i].errorCode, host::kErrorFileExists);
      }
    }
    EXPECT_EQ(winners, 1);
  }
}

TEST_F(ExecutorTest, AccessRightsSharingAndHandlesAreChecked) {
  Put("f", "data");
  const uint32_t reader = Create("f", kRead, 1, 3).Result();
  ASSERT_NE(reader, kInvalid);
  Reply w = Write(reader, "x");
  EXPECT_EQ(w.Result(), 0u);
  EXPECT_EQ(w.errorCode, host::kErrorAccessDenied);
  EXPECT_EQ(Contents("f"), "data");

  // A writer without FILE_SHARE_WRITE from the reader conflicts; a second reader does not.
  Reply writer = Create("f", kWrite, 1, 3);
  EXPECT_EQ(writer.Result(), kInvalid);
  EXPECT_EQ(writer.errorCode, host::kErrorSharingViolation);
  // The conflict holds across executors that share the registry, and is checked before
  // CREATE_ALWAYS truncates.
  auto other = MakeExecutor({});
  EXPECT_EQ(Create("f", kWrite, 3, 2, other.get()).errorCode, host::kErrorSharingViolation);
  EXPECT_EQ(Contents("f"), "data");
  Reply second = Create("f", kRead, 1, 3, other.get());
  EXPECT_NE(second.Result(), kInvalid);

  const uint32_t writeOnly = Create("g", kWrite, 0, 2).Result();
  Reply r = Read(writeOnly, 4);
  EXPECT_EQ(r.Result(), 0u);
  EXPECT_EQ(r.errorCode, host::kErrorAccessDenied);
  EXPECT_EQ(r.records[0].count, 0u);

  EXPECT_EQ(Close(reader).Result(), 1u);
  Reply twice = Close(reader);
  EXPECT_EQ(twice.Result(), 0u);
  EXPECT_EQ(twice.errorCode, host::kErrorInvalidHandle);
  Reply size = Call(Request(host::kGetFileSize).Value32(reader).Null());
  EXPECT_EQ(size.Result(), kInvalid);
  EXPECT_EQ(size.errorCode, host::kErrorInvalidHandle);
  EXPECT_TRUE(size.records[0].null);  // a null out-argument is answered with the null marker
  // Destroying an executor closes what it holds and frees the share.
  other.reset();
  EXPECT_NE(Create("f", kWrite, 0, 3).Result(), kInvalid);
}

TEST_F(ExecutorTest, OverlappedOffsetsPositionReadsAndWrites) {
  Put("f", "0123456789");
  const uint32_t h = Create("f", kRead | kWrite, 0, 3).Result();
  std::vector<uint8_t> at4(20, 0);
  at4[8] = 4;  // Offset
  Reply w =
      Call(Request(host::kWriteFile).Value32(h).InBuffer({'a', 'b'}).Value32(2).Null().Struct(at4));
  EXPECT_EQ(w.Result(), 1u);
  EXPECT_TRUE(w.records[0].null);
  EXPECT_EQ(Contents("f"), "0123ab6789");
  Reply r = Call(Request(host::kReadFile).Value32(h).OutBuffer(3).Value32(3).Out(4).Struct(at4));
  EXPECT_EQ(std::string(r.records[0].payload.begin(), r.records[0].payload.end()), "ab6");
  // The file position follows the positioned read.
  Reply next = Read(h, 2);
  EXPECT_EQ(std::string(next.records[0].payload.begin(), next.records[0].payload.end()), "78");
  // A positioned read at the end fails with ERROR_HANDLE_EOF; a plain one just reads nothing.
  std::vector<uint8_t> atEnd(20, 0);
  atEnd[8] = 10;
  Reply eof =
      Call(Request(host::kReadFile).Value32(h).OutBuffer(3).Value32(3).Out(4).Struct(atEnd));
  EXPECT_EQ(eof.Result(), 0u);
  EXPECT_EQ(eof.errorCode, host::kErrorHandleEof);
  EXPECT_EQ(eof.records[1].Value(), 0u);
  Close(h);
}

TEST_F(ExecutorTest, MalformedRequestsAreAnsweredWithFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint32_t error;
    size_t records;  // null markers for the out-arguments, then the failure result
    uint32_t result;
  };
  auto good = Request(host::kReadFile).Value32(0x100).OutBuffer(4).Value32(4).Out(4).Null();
  std::vector<uint8_t> lyingTotal = good.Build();
  lyingTotal[7] += 1;
  std::vector<uint8_t> noEnd = good.Build();
  noEnd.back() = 0;
  std::vector<uint8_t> recordEnd = good.Build();
  recordEnd[24 + 21] = 0;  // last byte of the first record's 0x1111
  std::vector<uint8_t> bigRecord = good.Build();
  bigRecord[24 + 3] = 0xFF;  // bufSize past the end
  const Case cases[] = {
      {"total differs from length", lyingTotal, 87, 3, 0},
      {"no end marker", noEnd, 87, 3, 0},
      {"record without 0x1111", recordEnd, 87, 3, 0},
      {"record longer than the message", bigRecord, 87, 3, 0},
      {"too few records", Request(host::kReadFile).Value32(0x100).OutBuffer(4).Value32(4).Build(),
       87, 3, 0},
      {"value where a value is due is null", Request(host::kCloseHandle).Null().Build(), 87, 1, 0},
      {"a 16-bit record for a 32-bit value",
       Request(host::kSocket).Value16(2).Value32(1).Value32(0).Build(), 87, 1, kInvalid},
      {"wrong structure size",
       Request(host::kReadFile).Value32(1).OutBuffer(4).Value32(4).Out(4).Struct({1, 2}).Build(),
       87, 3, 0},
      {"unknown function", Request(0x1005).Value32(1).Build(), 1, 1, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = hosttest::ParseReply(executor_->Execute(c.request));
    EXPECT_EQ(r.errorCode, c.error);
    ASSERT_EQ(r.records.size(), c.records);
    for (size_t i = 0; i + 1 < r.records.size(); ++i) EXPECT_TRUE(r.records[i].null);
    EXPECT_EQ(r.Result(), c.result);
  }
  // Every prefix of a request is refused without reading past it.
  auto bytes = good.Build();
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    EXPECT_NO_THROW(hosttest::ParseReply(executor_->Execute(prefix)));
  }
}

TEST_F(ExecutorTest, EnvelopesAreCheckedAndAnswered) {
  auto message = Request(host::kCloseHandle).Value32(0x7C).Build();
  std::vector<uint8_t> envelope = {0x06, 0x03, 0, 0, static_cast<uint8_t>(message.size()), 0, 0, 0};
  envelope.insert(envelope.end(), message.begin(), message.end());
  auto answer = executor_->Answer(envelope);
  ASSERT_EQ(answer.size(), 8u + 48u);
  EXPECT_EQ(hosttest::GetLE(&answer[0]), 0x306u);
  EXPECT_EQ(hosttest::GetLE(&answer[4]), 48u);
  Reply r = hosttest::ParseReply(std::vector<uint8_t>(answer.begin() + 8, answer.end()));
  EXPECT_EQ(r.errorCode, host::kErrorInvalidHandle);

  auto badTag = envelope;
  badTag[0] = 0x07;
  auto shortLength = envelope;
  shortLength[4] -= 1;
  for (const auto& bad :
       {badTag, shortLength, std::vector<uint8_t>(envelope.begin(), envelope.begin() + 7)}) {
    auto empty = executor_->Answer(bad);
    ASSERT_EQ(empty.size(), 8u);
    EXPECT_EQ(hosttest::GetLE(&empty[4]), 0u);
  }
}

// ---- Sockets -------------------------------------------------------------------------------

std::vector<uint8_t> Ipv4(uint16_t port, uint32_t address = INADDR_LOOPBACK) {
  return {2,
          0,
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port),
          static_cast<uint8_t>(address >> 24),
          static_cast<uint8_t>(address >> 16),
          static_cast<uint8_t>(address >> 8),
          static_cast<uint8_t>(address),
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0};
}

uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

TEST_F(ExecutorTest, TalksTcpThroughTheAddressMap) {
  hosttest::EchoServer echo;
  auto mapped = MakeExecutor({{0x7F000001, 8080, 0x7F000001, echo.port()}});
  auto call = [&](const Request& r) { return Call(r, mapped.get()); };

  EXPECT_EQ(call(Request(host::kSocket).Value32(2).Value32(1).Value32(0)).errorCode,
            host::kWsaNotInitialised);
  Reply startup = call(Request(host::kWSAStartup).Value16(0x202).Out(400));
  EXPECT_EQ(startup.Result(), 0u);
  ASSERT_EQ(startup.records[0].payload.size(), 400u);
  EXPECT_EQ(startup.records[0].payload[0], 2);  // wVersion 2.2
  EXPECT_EQ(startup.records[0].payload[1], 2);

  const uint32_t s = call(Request(host::kSocket).Value32(2).Value32(1).Value32(0)).Result();
  ASSERT_NE(s, kInvalid);
  Reply connected = call(Request(host::kConnect).Value32(s).SockAddr(Ipv4(8080)).Value32(16));
  ASSERT_EQ(connected.Result(), 0u) << connected.errorCode;
  const std::string text = "GET /Subscriber.ashx HTTP/1.0\r\n\r\n";
  Reply sent = call(Request(host::kSend)
                        .Value32(s)
                        .InBuffer(std::vector<uint8_t>(text.begin(), text.end()))
                        .Value32(static_cast<uint32_t>(text.size()))
                        .Value32(0));
  EXPECT_EQ(sent.Result(), text.size());
  std::string echoed;
  while (echoed.size() < text.size()) {
    Reply got = call(Request(host::kRecv).Value32(s).OutBuffer(8).Value32(8).Value32(0));
    ASSERT_EQ(got.records.size(), 2u);
    ASSERT_GT(static_cast<int32_t>(got.Result()), 0);
    EXPECT_LE(got.records[0].count, 8u);
    EXPECT_EQ(got.records[0].count, got.Result());
    echoed.append(got.records[0].payload.begin(), got.records[0].payload.end());
  }
  EXPECT_EQ(echoed, text);
  EXPECT_EQ(call(Request(host::kCloseSocket).Value32(s)).Result(), 0u);
  Reply again = call(Request(host::kCloseSocket).Value32(s));
  EXPECT_EQ(again.Result(), kInvalid);
  EXPECT_EQ(again.errorCode, host::kWsaENotSock);
  EXPECT_EQ(mapped->OpenCount(), 0u);
}

TEST_F(ExecutorTest, SocketFailuresCarryWindowsErrors) {
  Call(Request(host::kWSAStartup).Value16(0x202).Out(400));
  const uint32_t s = Call(Request(host::kSocket).Value32(2).Value32(1).Value32(0)).Result();
  Reply refused = Call(Request(host::kConnect).Value32(s).SockAddr(Ipv4(UnusedPort())).Value32(16));
  EXPECT_EQ(refused.Result(), kInvalid);
  EXPECT_EQ(refused.errorCode, host::kWsaEConnRefused);

  struct Case {
    const char* name;
    Request request;
    uint32_t error;
  };
  const uint32_t file = Create("f", kWrite, 0, 2).Result();
  const Case cases[] = {
      {"family", Request(host::kSocket).Value32(99).Value32(1).Value32(0), 10047},
      {"type", Request(host::kSocket).Value32(2).Value32(9).Value32(0), 10044},
      {"protocol", Request(host::kSocket).Value32(2).Value32(1).Value32(17), 10043},
      {"closesocket of a file", Request(host::kCloseSocket).Value32(file), 10038},
      {"address too short",
       Request(host::kConnect).Value32(s).SockAddr({2, 0, 0, 80, 127, 0, 0, 1}).Value32(8), 10014},
      {"recv into nothing", Request(host::kRecv).Value32(s).Null().Value32(8).Value32(0), 10014},
      {"send unconnected", Request(host::kSend).Value32(s).InBuffer({1}).Value32(1).Value32(0),
       10057},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.request);
    EXPECT_EQ(r.Result(), kInvalid);
    EXPECT_EQ(r.errorCode, c.error);
  }
  Reply old = Call(Request(host::kWSAStartup).Value16(0x0001).Out(400));
  EXPECT_EQ(old.Result(), host::kWsaVerNotSupported);
  Reply noData = Call(Request(host::kWSAStartup).Value16(0x202).Null());
  EXPECT_EQ(noData.Result(), host::kWsaEFault);
  EXPECT_TRUE(noData.records[0].null);
}

TEST_F(ExecutorTest, HandleCapCountsFilesAndSocketsTogether) {
  host::Settings settings;
  settings.maxHandles = 3;
  auto capped = MakeExecutorWith(settings);
  auto call = [&](const Request& r) { return Call(r, capped.get()); };
  call(Request(host::kWSAStartup).Value16(0x202).Out(400));
  auto socket = [&] { return call(Request(host::kSocket).Value32(2).Value32(1).Value32(0)); };
  const uint32_t a = Create("a", kWrite, 0, 2, capped.get()).Result();
  const uint32_t s = socket().Result();
  const uint32_t b = Create("b", kWrite, 0, 2, capped.get()).Result();
  for (uint32_t h : {a, s, b}) ASSERT_NE(h, kInvalid);

  Reply file = Create("c", kWrite, 0, 2, capped.get());
  EXPECT_EQ(file.Result(), kInvalid);
  EXPECT_EQ(file.errorCode, host::kErrorTooManyOpenFiles);
  EXPECT_FALSE(fs::exists(dir_.File("c"))) << "a refused open must not create the file";
  Reply sock = socket();
  EXPECT_EQ(sock.Result(), kInvalid);
  EXPECT_EQ(sock.errorCode, host::kWsaEMFile);
  // The cap is per session: another executor still opens.
  EXPECT_NE(Create("c", kWrite, 0, 2).Result(), kInvalid);

  // A closed handle makes room again, for either kind.
  EXPECT_EQ(call(Request(host::kCloseHandle).Value32(a)).Result(), 1u);
  const uint32_t s2 = socket().Result();
  EXPECT_NE(s2, kInvalid);
  EXPECT_EQ(Create("d", kRead, 0, 4, capped.get()).errorCode, host::kErrorTooManyOpenFiles);
  EXPECT_EQ(call(Request(host::kCloseSocket).Value32(s)).Result(), 0u);
  const uint32_t d = Create("d", kRead, 0, 4, capped.get()).Result();
  EXPECT_NE(d, kInvalid);
  EXPECT_EQ(capped->OpenCount(), 3u);
}

// Runs one call of `executor` on its own thread. A call still waiting long after the
// executor's own timeout is a failure; `release` (dropping the peer) then lets it end.
Reply WithinDeadline(host::Executor& executor, const Request& request,
                     const std::function<void()>& release, std::chrono::milliseconds* took) {
  const auto start = std::chrono::steady_clock::now();
  auto bytes = request.Build();
  auto answer = std::async(std::launch::async, [&] { return executor.Execute(bytes); });
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the call was still waiting after 30 s";
    release();
  }
  Reply reply = hosttest::ParseReply(answer.get());
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start);
  return reply;
}

TEST_F(ExecutorTest, SilentPeersTimeOut) {
  auto silent = std::make_unique<hosttest::SilentServer>();
  host::Settings settings;
  settings.timeout = std::chrono::seconds(1);
  auto timed = MakeExecutorWith(settings);
  auto call = [&](const Request& r) { return Call(r, timed.get()); };
  auto release = [&] { silent.reset(); };
  call(Request(host::kWSAStartup).Value16(0x202).Out(400));
  const uint32_t s = call(Request(host::kSocket).Value32(2).Value32(1).Value32(0)).Result();
  ASSERT_EQ(
      call(Request(host::kConnect).Value32(s).SockAddr(Ipv4(silent->port())).Value32(16)).errorCode,
      0u);

  struct Case {
    const char* name;
    Request request;
    size_t records;
  };
  // A peer that never reads: more than its receive buffer and both send buffers hold.
  const std::vector<uint8_t> flood(16u << 20, 'x');
  const uint32_t unreachable =
      call(Request(host::kSocket).Value32(2).Value32(1).Value32(0)).Result();
  const Case cases[] = {
      {"recv from a peer that never answers",
       Request(host::kRecv).Value32(s).OutBuffer(64).Value32(64).Value32(0), 2},
      {"recv waiting for all bytes",
       Request(host::kRecv).Value32(s).OutBuffer(64).Value32(64).Value32(8), 2},
      {"send to a peer that never reads",
       Request(host::kSend)
           .Value32(s)
           .InBuffer(flood)
           .Value32(static_cast<uint32_t>(flood.size()))
           .Value32(0),
       1},
      {"connect to a listener that never accepts",
       Request(host::kConnect)
           .Value32(unreachable)
           .SockAddr(Ipv4(silent->backlog_port()))
           .Value32(16),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    Reply r = WithinDeadline(*timed, c.request, release, &took);
    EXPECT_EQ(r.Result(), kInvalid);
    EXPECT_EQ(r.errorCode, host::kWsaETimedOut);
    ASSERT_EQ(r.records.size(), c.records);
    if (c.records == 2) {
      EXPECT_EQ(r.records[0].count, 0u);
    }
    EXPECT_GE(took.count(), 900) << "ended before the timeout";
    if (silent == nullptr) return;
  }
  // The connection is still there: the session carries on with it.
  EXPECT_EQ(silent->accepted(), 1u);
  EXPECT_EQ(call(Request(host::kCloseSocket).Value32(s)).Result(), 0u);
  EXPECT_EQ(call(Request(host::kCloseSocket).Value32(unreachable)).Result(), 0u);
}

TEST(HostSettings, TimeoutAndHandleCapComeFromTheEnvironment) {
  struct Case {
    const char* timeout;  // null: unset
    const char* cap;
    bool ok;
    long long timeoutMs;
    size_t maxHandles;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, 15000, 256}, {"1", "1", true, 1000, 1},
      {"0", "1048576", true, 0, 1u << 20},  {"86400", "300", true, 86400000, 300},
      {"86401", nullptr, false, 0, 0},      {"-1", nullptr, false, 0, 0},
      {"1.5", nullptr, false, 0, 0},        {"", nullptr, false, 0, 0},
      {" 5", nullptr, false, 0, 0},         {"99999999999999999999", nullptr, false, 0, 0},
      {nullptr, "0", false, 0, 0},          {nullptr, "1048577", false, 0, 0},
      {nullptr, "ten", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.timeout ? c.timeout : "(unset)") + " / " +
                 (c.cap ? c.cap : "(unset)"));
    if (c.timeout) {
      setenv("KELD_HOST_TIMEOUT", c.timeout, 1);
    } else {
      unsetenv("KELD_HOST_TIMEOUT");
    }
    if (c.cap) {
      setenv("KELD_HOST_MAX_HANDLES", c.cap, 1);
    } else {
      unsetenv("KELD_HOST_MAX_HANDLES");
    }
    std::string error;
    auto settings = host::SettingsFromEnvironment(&error);
    ASSERT_EQ(settings.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(settings->timeout.count(), c.timeoutMs);
      EXPECT_EQ(settings->maxHandles, c.maxHandles);
    } else {
      EXPECT_EQ(error.rfind(c.timeout ? "KELD_HOST_TIMEOUT: " : "KELD_HOST_MAX_HANDLES: ", 0), 0u)
          << error;
    }
  }
  unsetenv("KELD_HOST_TIMEOUT");
  unsetenv("KELD_HOST_MAX_HANDLES");
}

TEST(AddressMap, ParsesEntriesAndRejectsNonsense) {
  std::string error;
  auto map = host::ParseAddressMap("127.0.0.1:8080=127.0.0.1:40000, 10.0.0.1:1=10.0.0.2:2", &error);
  ASSERT_TRUE(map) << error;
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].fromAddress, 0x7F000001u);
  EXPECT_EQ((*map)[0].toPort, 40000);
  EXPECT_EQ((*map)[1].toAddress, 0x0A000002u);
  EXPECT_TRUE(host::ParseAddressMap("", &error)->empty());
  for (const char* bad : {"127.0.0.1:8080", "127.0.0.1=127.0.0.1:1", "127.0.0.1:0=1.1.1.1:1",
                          "1.1.1.1:70000=1.1.1.1:1", "host:1=1.1.1.1:1", "1.1.1.1:1=1.1.1.1:1x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(host::ParseAddressMap(bad, &error));
    EXPECT_NE(error.find("bad address map entry"), std::string::npos);
  }
}

}  // namespace
