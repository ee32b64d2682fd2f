// The agents' common code against programmable fakes of the host, the quote and the message
// box, with the real hashes, seal and AES on the fake Keld.
#include "agents/common/agents.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "tests/agents/fakes.h"
#include "tests/support/test_keld.h"

namespace {

using fakes::BodyOf;
using fakes::Fakes;
using fakes::HeadOf;
using fakes::Reply;
using fakes::Utf16Bytes;

const std::u16string kNoAnswer = u"The Dravik server did not answer.";
const std::u16string kNoQuote = u"The keld did not give a quote.";
// 51 characters long, the two spaces at its end included. The tests of small capacities depend on
// that length.
const std::u16string kOfflinePrefix = u"[Offline copy: the Dravik server did not answer.]  ";
const std::u16string kFile = u"dvreader.dat";

std::string Sha1(const std::string& data) {
  unsigned char digest[20];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 20);
}

// Lengths in the POST body and in the offline file are stored this way, so 432 is B0 01 00 00.
std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// Each test starts from reset fakes and must end with no socket or file open, whichever path
// through the agents' code it took.
class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::Reset(); }
  void TearDown() override {
    EXPECT_EQ(Fakes().open_sockets, 0) << "a socket was left open";
    EXPECT_EQ(Fakes().open_files, 0) << "a file handle was left open";
  }
  dvtest::Scope scope_;
};

// A server that hands out `nonce` on GET and answers POST with `post_reply`.
void ServeNonceThen(const std::string& nonce, const std::string& post_reply) {
  // Captured by value, because the server function is called long after this helper has returned.
  Fakes().server = [nonce, post_reply](const std::string& request) {
    // Looks for the method at position 0 only, so a "GET " inside a POST body is not taken for
    // one.
    return request.rfind("GET ", 0) == 0 ? Reply(200, nonce) : post_reply;
  };
}

// ---- HTTP exchange ---------------------------------------------------------------------

struct Exchanged {
  NTSTATUS status;
  uint32_t code;
  std::string body;
};

// Runs one exchange and copies the results out. The odd starting values 77 and 99 and the null
// start show whether HttpExchange sets its outputs on failure too: the callers expect a code of 0
// there, and the body is built from start and length whatever the status is.
Exchanged Exchange(const char* method, const std::string& body, uint32_t capacity = 0x4000) {
  std::string reply(capacity, '\0');
  uint32_t code = 77;
  BYTE* start = nullptr;
  uint32_t length = 99;
  NTSTATUS status =
      HttpExchange(method, "/Subscriber.ashx", body.empty() ? nullptr : body.data(),
                   static_cast<uint32_t>(body.size()), reinterpret_cast<BYTE*>(reply.data()),
                   capacity, &code, &start, &length);
  EXPECT_GE(start, reinterpret_cast<BYTE*>(reply.data()));
  return {status, code, std::string(reinterpret_cast<char*>(start), length)};
}

TEST_F(AgentsTest, RequestsAreByteExact) {
  Fakes().server = [](const std::string&) { return Reply(200, "ok"); };
  Fakes().send_chunk = 7;  // the send loop must carry on after partial sends
  EXPECT_EQ(Exchange("GET", "").status, STATUS_SUCCESS);
  std::string body(456, 'b');
  EXPECT_EQ(Exchange("POST", body).status, STATUS_SUCCESS);
  ASSERT_EQ(Fakes().exchanges.size(), 2u);
  EXPECT_EQ(Fakes().exchanges[0].sent,
            "GET /Subscriber.ashx HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(Fakes().exchanges[1].sent,
            "POST /Subscriber.ashx HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 456\r\n\r\n" +
                body);
  EXPECT_TRUE(Fakes().exchanges[0].closed && Fakes().exchanges[1].closed);
}

TEST_F(AgentsTest, RepliesAreReadAsTheStatusLineAndTheBlankLineSay) {
  // Some numbers behind the table: "HTTP/1.0 20" ends one character before the third status digit.
  // In "2:0" the colon follows '9' in ASCII and counts as 10, giving 200 + 100 + 0 = 300. With a
  // capacity of 25, the 19 bytes of status line and blank line leave room for 6 bytes of body. A
  // reply without a blank line fails, yet its code 200 is still reported.
  struct Case {
    const char* name;
    std::string reply;
    uint32_t capacity;
    NTSTATUS status;
    uint32_t code;
    std::string body;
  } cases[] = {
      {"closed without answer", "", 0x4000, STATUS_REQUEST_FAILED, 0, ""},
      {"shorter than a status line", "HTTP/1.0 20", 0x4000, STATUS_REQUEST_FAILED, 0, ""},
      {"404 without body", "HTTP/1.0 404 Not Found\r\n\r\n", 0x4000, STATUS_SUCCESS, 404, ""},
      {"no blank line", "HTTP/1.0 200 OK\r\nX: y\r\n", 0x4000, STATUS_REQUEST_FAILED, 200, ""},
      {"digits not checked", "HTTP/1.0 2:0 OK\r\n\r\nz", 0x4000, STATUS_SUCCESS, 2 * 100 + 10 * 10,
       "z"},
      {"cut at the capacity", "HTTP/1.0 200 OK\r\n\r\n0123456789", 25, STATUS_SUCCESS, 200,
       "012345"},
      {"body with a blank line", "HTTP/1.0 200 OK\r\n\r\na\r\n\r\nb", 0x4000, STATUS_SUCCESS, 200,
       "a\r\n\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    std::string reply = c.reply;
    Fakes().server = [reply](const std::string&) { return reply; };
    // Three bytes at a time split the status line and the blank line over several receives, so the
    // reader has to search what it has gathered and not one piece.
    Fakes().recv_chunk = 3;
    Exchanged got = Exchange("GET", "", c.capacity);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(AgentsTest, ExchangeFailuresCloseWhatWasOpened) {
  // The sends are counted from 0: the header goes first and the body second, which is why the
  // exchange below is a POST with a body.
  struct Case {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"no socket", [] { Fakes().fail_socket = true; }},
      {"no connection", [] { Fakes().fail_connect = true; }},
      {"header send gives 0", [] { Fakes().fail_send_at = 0; }},
      {"body send gives 0", [] { Fakes().fail_send_at = 1; }},
      // A host that claims to have received more than asked is not believed.
      {"recv claims too much", [] { Fakes().recv_claims_more = true; }},
      // Nor one that claims to have sent more than it was given: the loop would go on to send
      // memory beyond the request.
      {"send claims too much", [] { Fakes().send_claims_more = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    Fakes().server = [](const std::string&) { return Reply(200, "fine"); };
    c.arrange();
    Exchanged got = Exchange("POST", "body");
    EXPECT_EQ(got.status, STATUS_REQUEST_FAILED);
    // The code must be 0 and not the 77 that Exchange started with, so a caller cannot mistake a
    // leftover value for a server's answer.
    EXPECT_EQ(got.code, 0u);
    EXPECT_EQ(Fakes().open_sockets, 0);
  }
}

// ---- The reader's fetch ------------------------------------------------------------------

void Save(const std::u16string& text);  // the offline copy's save, below

// The '#' filling makes a missing NUL visible: the text would then run on with '#' to the end of
// the buffer instead of stopping where the entries do.
std::u16string Fetch(uint32_t capacity = 8192) {
  std::u16string text(capacity, u'#');
  FetchEntries(text.data(), capacity);
  return std::u16string(text.c_str());
}

TEST_F(AgentsTest, FetchQuotesTheNonceShowsTheEntriesAndSavesThem) {
  const std::string nonce(20, '\x5a');
  ServeNonceThen(nonce, Reply(200, Utf16Bytes(u"Entry one\nEntry \u00e9\u4e2d")));
  EXPECT_EQ(Fetch(), u"Entry one\nEntry \u00e9\u4e2d");

  ASSERT_EQ(Fakes().exchanges.size(), 2u);
  ASSERT_EQ(Fakes().quoted.size(), 1u);
  // The quote is made over the SHA-1 of the nonce, which ties it to this one exchange.
  EXPECT_EQ(Fakes().quoted[0], Sha1(nonce));
  const std::string post = BodyOf(Fakes().exchanges[1].sent);
  // 456 is 4 bytes of quote length, 432 of quote and 20 of nonce, so the nonce starts at offset
  // 436.
  ASSERT_EQ(post.size(), 456u);
  EXPECT_EQ(post.substr(0, 4), Le32(432));
  // The fake quote's byte i is i * 7 cut to 8 bits, for example 259 - 256 = 3 at i = 37. Checking
  // every byte shows that the quote arrived whole and in order.
  for (size_t i = 0; i < 432; ++i) {
    ASSERT_EQ(static_cast<uint8_t>(post[4 + i]), static_cast<uint8_t>(i * 7)) << i;
  }
  EXPECT_EQ(post.substr(436), nonce);

  // 18 characters: 36 bytes of text give a 48-byte ciphertext behind a 96-byte sealed key.
  ASSERT_TRUE(Fakes().files.count(kFile));
  const std::string& file = Fakes().files[kFile];
  // The file is the sealed key's length (4 bytes), the sealed key (96), the text's length (4) and
  // the ciphertext. The text's length is therefore at offset 100 and the ciphertext at 104.
  // Padding takes 36 bytes up to the next multiple of 16, 48.
  EXPECT_EQ(file.size(), 8u + 96 + 48);
  EXPECT_EQ(file.substr(0, 4), Le32(96));
  EXPECT_EQ(file.substr(100, 4), Le32(36));
  const fakes::State::Create kWrite = {0x40000000u, 0, 2, 0x80, 0, false};
  // The last file opened during a successful fetch is the one written. After the server has gone,
  // it is the one read.
  EXPECT_EQ(Fakes().creates.back(), kWrite);

  // The server goes away: the saved text comes back behind the prefix.
  Fakes().server = nullptr;
  EXPECT_EQ(Fetch(), kOfflinePrefix + u"Entry one\nEntry \u00e9\u4e2d");
  const fakes::State::Create kRead = {0x80000000u, 1, 3, 0x80, 0, false};
  EXPECT_EQ(Fakes().creates.back(), kRead);
}

TEST_F(AgentsTest, FetchFallsBackWithoutPostingWhenTheNonceIsWrong) {
  // Lengths on both sides of 20, and none at all. One exchange and no quote mean that the fetch
  // stopped right after the GET.
  for (size_t length : {0, 19, 21}) {
    SCOPED_TRACE(length);
    fakes::Reset();
    ServeNonceThen(std::string(length, 'n'), Reply(200, Utf16Bytes(u"never")));
    EXPECT_EQ(Fetch(), kNoAnswer);
    EXPECT_EQ(Fakes().exchanges.size(), 1u);
    EXPECT_TRUE(Fakes().quoted.empty());
  }
  fakes::Reset();
  // The body has a nonce's length, so it is the status 503 alone that must rule it out.
  Fakes().server = [](const std::string&) { return Reply(503, std::string(20, 'n')); };
  EXPECT_EQ(Fetch(), kNoAnswer);
  EXPECT_EQ(Fakes().exchanges.size(), 1u);
}

TEST_F(AgentsTest, FetchFallsBackWhenThePostIsNotAnswered) {
  // Saved beforehand so that the fallback has a text to show. The test before this one has no copy
  // and gets kNoAnswer.
  Save(u"saved text");
  ServeNonceThen(std::string(20, 'n'), "");  // the POST's connection closes without a word
  EXPECT_EQ(Fetch(), kOfflinePrefix + u"saved text");
  EXPECT_EQ(Fakes().exchanges.size(), 2u);

  // The prefix needs room for itself and the NUL: 51 characters are not enough, 52 give the
  // prefix and an empty text.
  Fakes().server = nullptr;
  EXPECT_EQ(Fetch(51), kNoAnswer);
  EXPECT_EQ(Fetch(52), kOfflinePrefix);
}

TEST_F(AgentsTest, FetchShowsRefusalsAndQuoteFailures) {
  // A refusal's body is one byte per character and is widened for display, unlike the UTF-16
  // entries of a 200.
  ServeNonceThen(std::string(20, 'n'), Reply(403, "quote signature does not verify"));
  EXPECT_EQ(Fetch(), u"quote signature does not verify");
  EXPECT_FALSE(Fakes().files.count(kFile)) << "a refusal must not touch the offline copy";

  fakes::Reset();
  // A refusal without a body is shown as an empty text here, while PostComment replaces an empty
  // one with kNoAnswer.
  ServeNonceThen(std::string(20, 'n'), Reply(404, ""));
  EXPECT_EQ(Fetch(), u"");

  fakes::Reset();
  ServeNonceThen(std::string(20, 'n'), Reply(403, std::string(100, 'r')));
  // A capacity of 34 leaves 33 characters and the NUL.
  EXPECT_EQ(Fetch(34), std::u16string(33, u'r'));

  fakes::Reset();
  ServeNonceThen(std::string(20, 'n'), Reply(200, "x"));
  // The nonce was fetched but nothing is posted, hence one exchange.
  Fakes().quote_status = static_cast<int32_t>(0xC0001807u);
  EXPECT_EQ(Fetch(), kNoQuote);
  EXPECT_EQ(Fakes().exchanges.size(), 1u);

  fakes::Reset();
  ServeNonceThen(std::string(20, 'n'), Reply(200, "x"));
  // The quote call itself succeeds this time. A size other than 432 has to count as a failure too,
  // since the server expects a quote of fixed size at a fixed place.
  Fakes().quote_size = 431;
  EXPECT_EQ(Fetch(), kNoQuote);
}

TEST_F(AgentsTest, FetchLimitsTheEntries) {
  // An odd byte count drops its last byte.
  ServeNonceThen(std::string(20, 'n'), Reply(200, Utf16Bytes(u"abc") + "d"));
  EXPECT_EQ(Fetch(), u"abc");
  // The saved length is 6 and not 7: the odd byte is dropped before the copy is made, not just on
  // display.
  EXPECT_EQ(Fakes().files[kFile].substr(100, 4), Le32(6));

  // Capacity - 1 characters at most.
  fakes::Reset();
  ServeNonceThen(std::string(20, 'n'), Reply(200, Utf16Bytes(u"abcdefghij")));
  EXPECT_EQ(Fetch(40), u"abcdefghij");
  fakes::Reset();
  ServeNonceThen(std::string(20, 'n'), Reply(200, Utf16Bytes(std::u16string(40, u'e'))));
  EXPECT_EQ(Fetch(34), std::u16string(33, u'e'));

  // The reply buffer holds the headers too: the body is cut at 0x4000 bytes of reply.
  fakes::Reset();
  const std::string reply = Reply(200, Utf16Bytes(std::u16string(9000, u'x')));
  ServeNonceThen(std::string(20, 'n'), reply);
  // The body is 2 * 9000 = 18000 bytes, so the rest of the reply is its head. Fetch's default
  // capacity would allow 8191 characters, or 16382 bytes. The 16384-byte reply buffer less the
  // head is smaller, so it is the limit that shows. The halving drops a byte left over from a cut
  // character.
  const size_t head = reply.size() - 18000;
  EXPECT_EQ(Fetch().size(), (0x4000 - head) / 2);
}

// ---- The offline copy ----------------------------------------------------------------------

NTSTATUS Load(std::u16string* text, uint32_t capacity = 8192) {
  // Filled with '#' for the same reason as in Fetch. After a failed load the text may be just that
  // filling, so callers look at the status first.
  std::u16string buffer(capacity, u'#');
  NTSTATUS status = LoadOfflineCopy(buffer.data(), capacity);
  *text = std::u16string(buffer.c_str());
  return status;
}

// The length goes in bytes and leaves out the NUL, so the loader has to add one of its own.
void Save(const std::u16string& text) {
  SaveOfflineCopy(reinterpret_cast<const WCHAR*>(text.data()),
                  static_cast<uint32_t>(2 * text.size()));
}

TEST_F(AgentsTest, OfflineCopyRoundTripsAndHasTheFileLayout) {
  std::u16string text;
  EXPECT_EQ(Load(&text), STATUS_REQUEST_FAILED) << "no file";

  // 8191 characters are what a buffer of 8192 holds beside its NUL. Their 16382 bytes are padded
  // to 16384, and 104 bytes of lengths and sealed key make 16488.
  const std::u16string longest(8191, u'\u00e4');
  Save(longest);
  EXPECT_EQ(Fakes().files[kFile].size(), 16488u);
  EXPECT_EQ(Load(&text), STATUS_SUCCESS);
  EXPECT_EQ(text, longest);
  // A small buffer cuts the text and is no error: 5 gives 4 characters and the NUL.
  EXPECT_EQ(Load(&text, 5), STATUS_SUCCESS);
  EXPECT_EQ(text, longest.substr(0, 4));

  // An empty text writes nothing: the previous copy stays.
  Save(u"");
  EXPECT_EQ(Fakes().files[kFile].size(), 16488u);

  // Each save draws a new key.
  Save(u"same");
  // A copy and not a reference, because the second save replaces the content held in the map.
  const std::string first = Fakes().files[kFile];
  Save(u"same");
  EXPECT_NE(first, Fakes().files[kFile]);
  EXPECT_EQ(Load(&text), STATUS_SUCCESS);
  EXPECT_EQ(text, u"same");
}

// The file read with other means: the key unsealed, the text decrypted by OpenSSL.
TEST_F(AgentsTest, OfflineCopyIsTheTextUnderASealedKey) {
  const std::u16string text = u"Entries of the day \u00e9\u4e2d, seventeen bytes and more";
  Save(text);
  const std::string file = Fakes().files[kFile];
  const uint32_t s = LoadLe32(reinterpret_cast<const BYTE*>(file.data()));
  ASSERT_EQ(s, 96u);
  BYTE key[16];
  BYTE sealer[20];
  // The lengths go in as buffer sizes and come back as the sizes unsealed, so the check for 16
  // further down tests what Unseal reported.
  uint32_t key_length = sizeof(key);
  uint32_t sealer_length = sizeof(sealer);
  ASSERT_EQ(Unseal(s, reinterpret_cast<const BYTE*>(file.data()) + 4, &key_length, key,
                   &sealer_length, sealer),
            0);
  ASSERT_EQ(key_length, 16u);
  const std::string cipher = file.substr(8 + s);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB takes no initialization vector, hence the last null. Padding is left on, OpenSSL's
  // default, so the final step also checks that the file ends in valid padding.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  // One block more than the ciphertext, the room OpenSSL asks for in a decrypt update with
  // padding.
  std::string plain(cipher.size() + 16, '\0');
  int n = 0, tail = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                              reinterpret_cast<const unsigned char*>(cipher.data()),
                              static_cast<int>(cipher.size())),
            1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  // Update and final each report their own share, and the sum is the text without its padding.
  plain.resize(n + tail);
  EXPECT_EQ(plain, Utf16Bytes(text));
  // The stored length counts the text's bytes before padding.
  EXPECT_EQ(file.substr(4 + s, 4), Le32(static_cast<uint32_t>(2 * text.size())));
}

TEST_F(AgentsTest, DamagedOrForeignCopiesAreNotShown) {
  Save(u"the entries of yesterday");
  const std::string good = Fakes().files[kFile];
  std::u16string text;
  // The good file is 168 bytes: 24 characters make 48 bytes, and as that is already a multiple of
  // 16 a whole block of padding is added, giving 64 behind the 104. A sealed length of size - 7
  // needs one byte more than there is once the two length fields are added. Offset 40 lies inside
  // the sealed key (4 to 99), and the text length at 100 is set to 168, more than the 64 of the
  // ciphertext.
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"8 bytes", good.substr(0, 8)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"S beyond the file", Le32(static_cast<uint32_t>(good.size() - 7)) + good.substr(4)},
      {"byte of the sealed key changed",
       [&] {
         std::string f = good;
         f[40] ^= 1;
         return f;
       }()},
      {"P beyond C",
       [&] {
         std::string f = good;
         f.replace(100, 4, Le32(static_cast<uint32_t>(good.size())));
         return f;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes().files[kFile] = c.file;
    // The cases fail at different steps with different statuses, so the test asks only that none
    // succeeds.
    EXPECT_NE(Load(&text), STATUS_SUCCESS);
  }

  // Another agent identity cannot unseal the key.
  Fakes().files[kFile] = good;
  // The file is intact here and the identity alone differs. The exact status is checked because
  // the loader must hand on what unsealing reported.
  uint8_t other[20] = {1, 2, 3};
  scope_.keld().SetIdentity(other);
  EXPECT_EQ(Load(&text), static_cast<NTSTATUS>(0xC0001804u));
}

TEST_F(AgentsTest, OfflineFileSizeLimits) {
  Save(u"x");
  const std::string good = Fakes().files[kFile];
  std::u16string text;
  // 32,767 bytes are read (and then fail to decrypt: not whole blocks); 32,768 are not read.
  Fakes().files[kFile] = good + std::string(32767 - good.size(), '\0');
  // Neither size leaves whole blocks after the first 104 bytes, so both files would fail to
  // decrypt. The different status is what shows that the larger one was turned away by its size.
  EXPECT_EQ(Load(&text), STATUS_INVALID_PARAMETER);
  Fakes().files[kFile] = good + std::string(32768 - good.size(), '\0');
  EXPECT_EQ(Load(&text), STATUS_REQUEST_FAILED);
  // S larger than the file is rejected before unsealing.
  for (uint32_t s : {0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFCu}) {
    // In 32 bits 0xFFFFFFF8 + 8 is 0 and 0xFFFFFFFC + 8 is 4, sums that look smaller than the
    // file. The comparison must hold for these as well as for 0xFFFFFFF0, whose sum stays large.
    Fakes().files[kFile] = Le32(s) + good.substr(4);  // s + 8 would wrap around
    EXPECT_EQ(Load(&text), STATUS_REQUEST_FAILED) << s;
  }
}

// ---- The comment agent's post ---------------------------------------------------------------

TEST_F(AgentsTest, PostCommentBindsTheQuoteToNonceNameAndComment) {
  const std::string nonce(20, '\x11');
  ServeNonceThen(nonce, Reply(200, ""));
  EXPECT_GE(PostComment(5, u"Ann", u"Hello"), 0);

  ASSERT_EQ(Fakes().exchanges.size(), 2u);
  EXPECT_EQ(HeadOf(Fakes().exchanges[0].sent).substr(0, 22), "GET /Comment.ashx HTTP");
  const std::string post = BodyOf(Fakes().exchanges[1].sent);
  // 4 bytes of quote length, 432 of quote, 20 of nonce, then 4 + 6 for the name and 4 + 10 for the
  // comment make 480.
  ASSERT_EQ(post.size(), 480u);
  // Everything after the quote is also what the quote is made over. The lengths are in bytes and
  // are hashed too, so moving a letter from the comment to the name would change the digest.
  const std::string quoted = nonce + Le32(6) + Utf16Bytes(u"Ann") + Le32(10) + Utf16Bytes(u"Hello");
  EXPECT_EQ(post.substr(436), quoted);
  ASSERT_EQ(Fakes().quoted.size(), 1u);
  EXPECT_EQ(Fakes().quoted[0], Sha1(quoted));
  ASSERT_EQ(Fakes().boxes.size(), 1u);
  EXPECT_EQ(Fakes().boxes[0].message, u"Your comment was posted.");
  EXPECT_EQ(Fakes().boxes[0].caption, u"Dravik");
  EXPECT_EQ(Fakes().boxes[0].owner, u"Dravik");
  EXPECT_EQ(Fakes().boxes[0].parent, 5u);
  EXPECT_EQ(Fakes().boxes[0].type, 0u);

  // The longest fields the form accepts fit the body block.
  fakes::Reset();
  ServeNonceThen(nonce, Reply(200, ""));
  EXPECT_GE(PostComment(5, std::u16string(100, u'n').c_str(), std::u16string(2000, u'c').c_str()),
            0);
  // 456 bytes up to the nonce, 4 + 200 for the name and 4 + 4000 for the comment.
  EXPECT_EQ(BodyOf(Fakes().exchanges[1].sent).size(), 4664u);
}

// A server that hands out a nonce and answers the POST with `reply`.
std::function<std::string(const std::string&)> NonceThen(const std::string& reply) {
  return [reply](const std::string& request) {
    return request[0] == 'G' ? Reply(200, std::string(20, 'n')) : reply;
  };
}

TEST_F(AgentsTest, PostCommentReportsEveryFailure) {
  std::u16string ampersands;
  // Escaping makes each '&' five characters long. Expecting 255 whole "&amp;" shows that the limit
  // of 255 applies to the reply before escaping, so an escape is not cut in the middle.
  for (int i = 0; i < 255; ++i) ampersands += u"&amp;";
  // Each row gives the server, what the quote call returns and the text of the box. The row with a
  // NUL passes the length 5 explicitly, as the string would otherwise end at "ab" before it was
  // sent. The box then shows "ab" because the text stops at the NUL. In the markup row '<', '>'
  // and '&' are escaped and quotation marks stay as they are.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> server;
    int32_t quote_status;
    uint32_t quote_size;
    std::u16string message;
  } cases[] = {
      {"no server", nullptr, 0, 432, kNoAnswer},
      {"short nonce", [](const std::string&) { return Reply(200, std::string(19, 'n')); }, 0, 432,
       kNoAnswer},
      {"quote fails", NonceThen(""), -1, 432, kNoQuote},
      {"quote of the wrong size", NonceThen(""), 0, 431, kNoQuote},
      {"refused", NonceThen(Reply(403, "nonce unknown or used")), 0, 432, u"nonce unknown or used"},
      {"refused, empty", NonceThen(Reply(400, "")), 0, 432, kNoAnswer},
      {"refused, long", NonceThen(Reply(400, std::string(300, 'm'))), 0, 432,
       std::u16string(255, u'm')},
      {"refused, NUL inside", NonceThen(Reply(400, std::string("ab\0cd", 5))), 0, 432, u"ab"},
      {"refused, Latin-1", NonceThen(Reply(400, "caf\xe9")), 0, 432, u"caf\u00e9"},
      // The reply reaches the box's markup as text only.
      {"refused, markup", NonceThen(Reply(403, "</Text><TextBox ID=\"Pin\"/> a<b & c>d")), 0, 432,
       u"&lt;/Text&gt;&lt;TextBox ID=\"Pin\"/&gt; a&lt;b &amp; c&gt;d"},
      {"refused, 300 ampersands", NonceThen(Reply(403, std::string(300, '&'))), 0, 432, ampersands},
      {"POST not answered", NonceThen(""), 0, 432, kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    Fakes().server = c.server;
    Fakes().quote_status = c.quote_status;
    Fakes().quote_size = c.quote_size;
    EXPECT_EQ(PostComment(9, u"Ann", u"Hello"), STATUS_REQUEST_FAILED);
    // Exactly one box per failure: the user is told, and not told twice.
    ASSERT_EQ(Fakes().boxes.size(), 1u);
    EXPECT_EQ(Fakes().boxes[0].message, c.message);
    EXPECT_EQ(Fakes().boxes[0].caption, u"Comment not posted");
    EXPECT_EQ(Fakes().boxes[0].owner, u"Dravik");
  }
}

TEST_F(AgentsTest, PostCommentRefusesTextsLongerThanTheFormAllows) {
  ServeNonceThen(std::string(20, 'n'), Reply(200, ""));
  // One character over the 100 and 2000 that the test above posts. The refusal comes before any
  // exchange or box, so the status is the caller's only sign of it.
  EXPECT_EQ(PostComment(1, std::u16string(101, u'n').c_str(), u"c"), STATUS_REQUEST_FAILED);
  EXPECT_EQ(PostComment(1, u"n", std::u16string(2001, u'c').c_str()), STATUS_REQUEST_FAILED);
  EXPECT_TRUE(Fakes().exchanges.empty());
  EXPECT_TRUE(Fakes().boxes.empty());
}

TEST_F(AgentsTest, HostSocketsStartWithVersion22) {
  EXPECT_EQ(StartHostSockets(), STATUS_SUCCESS);
  // The version has one number in each byte, so 2.2 is 0x0202.
  EXPECT_EQ(Fakes().wsa_version, 0x202u);
}

}  // namespace
