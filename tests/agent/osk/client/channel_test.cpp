// The UI channel: the transport's name and records, connect and disconnect, and lTransact's
// framing, joining of pieces and every failure message.
#include "tests/agent/osk/client/ui_fixture.h"

namespace uitest {
namespace {

using ChannelTest = UiTest;

TEST_F(ChannelTest, ConnectOpensTheNamedTransport) {
  engine_.handle = 0x1234;
  ASSERT_EQ(UiConnect(), 0);
  ASSERT_EQ(engine_.opened_names.size(), 1u);
  EXPECT_EQ(engine_.opened_names[0], u"\\Device\\CvTrMgr\\OskC");
  EXPECT_EQ(engine_.name_lengths[0], 40u);  // bytes, without the NUL
  EXPECT_EQ(engine_.name_capacities[0], 42u);
  EXPECT_EQ(engine_.attribute_sizes[0], 24u);
  EXPECT_EQ(Debug(), "TrConnect 0x00001234\n");

  // A second connect leaves the open channel alone.
  EXPECT_EQ(UiConnect(), STATUS_UI_ALREADY_CONNECTED);
  EXPECT_EQ(engine_.opened_names.size(), 1u);

  EXPECT_EQ(UiDisconnect(), 0);
  EXPECT_EQ(engine_.closes, 1);
  EXPECT_EQ(engine_.closed_handle, 0x1234u);
  EXPECT_EQ(UiDisconnect(), STATUS_UI_NOT_CONNECTED);
  EXPECT_EQ(engine_.closes, 1);
}

TEST_F(ChannelTest, FailedOpenLeavesTheChannelClosed) {
  engine_.open_status = 0xC0000034;
  EXPECT_EQ(UiConnect(), (NTSTATUS)0xC0000034);
  EXPECT_EQ(Debug(), "osklib: TrConnect failed. status = 0xc0000034. \n");
  EXPECT_EQ(UiDisconnect(), STATUS_UI_NOT_CONNECTED);
  // The channel can be opened once the transport answers.
  engine_.open_status = 0;
  EXPECT_EQ(UiConnect(), 0);
}

TEST_F(ChannelTest, TrConnectArguments) {
  uint32_t handle = 77;
  EXPECT_EQ(TrConnect(nullptr, &handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TrConnect(u"Osk", nullptr), STATUS_INVALID_PARAMETER);
  // Another engine name is passed through as it is; the Keld decides what it opens.
  engine_.handle = 9;
  EXPECT_EQ(TrConnect(u"Other", &handle), 0);
  EXPECT_EQ(handle, 9u);
  EXPECT_EQ(engine_.opened_names.back(), u"\\Device\\CvTrMgr\\OtherC");
  // The handle is cleared before the open: a failed open leaves 0.
  handle = 77;
  engine_.open_status = 0xC0000001;
  EXPECT_EQ(TrConnect(u"Osk", &handle), (NTSTATUS)0xC0000001);
  EXPECT_EQ(handle, 0u);
}

TEST_F(ChannelTest, TrConnectWithAnInaccessibleName) {
  uint32_t handle = 77;
  EXPECT_EQ(TrConnect(reinterpret_cast<const WCHAR*>(0x10), &handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TrConnect(u"Osk", reinterpret_cast<uint32_t*>(0x10)), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(engine_.opened_names.empty());
}

TEST_F(ChannelTest, TransactWritesOneFrameAndReadsTheReply) {
  Connect();
  engine_.SetResponder([](const Bytes&) { return Bytes{1, 2, 3, 4, 5}; });
  const BYTE request[] = {0xAA, 0xBB, 0xCC};
  uint32_t size = 0;
  BYTE* reply = nullptr;
  ASSERT_EQ(lTransact(3, request, &size, &reply), 0);
  EXPECT_EQ(engine_.written, (Bytes{3, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{1, 2, 3, 4, 5}));
  Free(reply);
  EXPECT_EQ(Debug(), "");
}

TEST_F(ChannelTest, ReplyInPiecesIsJoined) {
  Connect();
  Bytes big(1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  engine_.SetResponder([&](const Bytes&) { return big; });
  for (size_t chunk : {1, 3, 999}) {
    SCOPED_TRACE(chunk);
    engine_.SetChunk(chunk);
    uint32_t size = 0;
    BYTE* reply = nullptr;
    const BYTE request[] = {1};
    ASSERT_EQ(lTransact(1, request, &size, &reply), 0);
    ASSERT_EQ(size, 1000u);
    EXPECT_EQ(Bytes(reply, reply + size), big);
    Free(reply);
  }
}

TEST_F(ChannelTest, WarningWritesCountAsWritten) {
  Connect();
  engine_.SetResponder([](const Bytes&) { return Bytes{9}; });
  engine_.write_statuses = {0x80000005, 0x40000000};
  uint32_t size = 0;
  BYTE* reply = nullptr;
  const BYTE request[] = {1, 2};
  EXPECT_EQ(lTransact(2, request, &size, &reply), 0);
  Free(reply);
}

struct FailureCase {
  const char* what;
  std::vector<uint32_t> write_statuses;
  std::vector<uint32_t> read_statuses;
  bool answer;      // the engine answers the request
  Bytes raw_reply;  // queued as it is in place of an answer when not empty
  std::string messages;
  bool block_left;  // the reply block is handed out (and must be freed)
};

TEST_F(ChannelTest, TransactFailures) {
  const FailureCase cases[] = {
      {"size write fails",
       {0xC0000001},
       {},
       true,
       {},
       "Unable to write buffer size to the transport - TrWrite failed, status = 0xC0000001\n",
       false},
      {"request write fails",
       {0, 0xC000000D},
       {},
       true,
       {},
       "Unable to write buffer to the transport - TrWrite failed, status = 0xC000000D\n",
       false},
      {"size read fails",
       {},
       {0xC0000185},
       true,
       {},
       "lReadTransport : TrRead : status = 0xC0000185\n"
       "Unable to read buffer size from the transport\n",
       false},
      {"size read warns",
       {},
       {0x80000005},
       true,
       {},
       "lReadTransport : TrRead : status = 0x80000005\n"
       "Unable to read buffer size from the transport\n",
       false},
      {"size cut short",
       {},
       {},
       false,
       {7, 0},
       "lReadTransport : TrRead : status = 0xC000014B\n"
       "Unable to read buffer size from the transport\n",
       false},
      {"reply of 0 bytes",
       {},
       {},
       false,
       {0, 0, 0, 0},
       "Unable to allocate memory for OutBuf (0 bytes)\n",
       false},
      {"reply cut short",
       {},
       {},
       false,
       {8, 0, 0, 0, 1, 2, 3},
       "lReadTransport : TrRead : status = 0xC000014B\n"
       "Unable to read memory for OutBuf (8 bytes)\n",
       true},
  };
  Connect();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    keld().ClearDebug();
    engine_.write_statuses = c.write_statuses;
    engine_.read_statuses = c.read_statuses;
    if (c.answer) {
      engine_.SetResponder([](const Bytes&) { return Bytes{1}; });
    } else {
      engine_.SetResponder(nullptr);
      engine_.QueueRaw(c.raw_reply);
    }
    uint32_t size = 0;
    BYTE* reply = nullptr;
    const BYTE request[] = {1};
    EXPECT_EQ(lTransact(1, request, &size, &reply), E_FAIL_STATUS);
    EXPECT_EQ(Debug(), c.messages);
    EXPECT_EQ(reply != nullptr, c.block_left);
    Free(reply);
    // Drain what a failed exchange left on the stream before the next case.
    while (engine_.Unread() != 0) {
      uint8_t sink[64];
      uint32_t count = 0;
      TrRead(engine_.handle, sink, sizeof sink, &count);
    }
  }
}

TEST_F(ChannelTest, TransactOnAClosedChannel) {
  uint32_t size = 0;
  BYTE* reply = nullptr;
  const BYTE request[] = {1};
  EXPECT_EQ(lTransact(1, request, &size, &reply), E_FAIL_STATUS);
  EXPECT_EQ(Debug(), "OSK Client Transport is not connected\n");
  Connect();
  ASSERT_EQ(UiDisconnect(), 0);
  keld().ClearDebug();
  EXPECT_EQ(lTransact(1, request, &size, &reply), E_FAIL_STATUS);
  EXPECT_EQ(Debug(), "OSK Client Transport is not connected\n");
  EXPECT_TRUE(engine_.written.empty());
}

TEST_F(ChannelTest, ReadTransportGathersChunksAndFailsOnAnEmptyRead) {
  Connect();
  uint8_t buffer[8] = {};
  EXPECT_EQ(lReadTransport(engine_.handle, buffer, 0), 1);  // nothing to read
  EXPECT_EQ(lReadTransport(engine_.handle, buffer, -4), 1);
  engine_.QueueRaw({1, 2, 3, 4, 5, 6});
  engine_.SetChunk(2);
  EXPECT_EQ(lReadTransport(engine_.handle, buffer, 5), 1);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(engine_.Unread(), 1u);
  // A read that succeeds without delivering anything would never reach the count: it fails.
  engine_.empty_success_reads = 1;
  EXPECT_EQ(lReadTransport(engine_.handle, buffer, 1), 0);
  EXPECT_EQ(engine_.Unread(), 1u);
  uint32_t count = 0;
  EXPECT_EQ(TrRead(engine_.handle, buffer, 8, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], 6);
}

}  // namespace
}  // namespace uitest
