// Writes the seed corpora of the fuzz targets, one directory per target, from a run of the real
// components: the Dravik server on a loopback port with a fresh database, the host's call
// executor in this process (127.0.0.1:8080 mapped to the server), the OSK engine with its
// script frontend, and the agents' own code (fetch, offline copy, comment post, the UI calls)
// on the test Keld. Every host envelope and answer, every engine frame, every server reply
// and every event document is recorded on the way and cut into seeds shaped the way each
// target splits its input (selector bytes, length prefixes, separators).
//
// Seeds holding a sealed offline copy or a seal block depend on the seal keys of the build
// that ran this program (cmake/BuildSettings.cmake): a fuzz build with other keys refuses
// their tags, but their layout (lengths, the AES stream, the padding) still leads the fuzzer
// past the framing checks. Quotes carry a fresh RSA key on every run, so the seeds change
// from run to run while keeping their shape.
//
//   dv_fuzz_seeds DIR     write DIR/<target>/<seed> for every target listed by --list
//   dv_fuzz_seeds --list  the targets whose corpora this program writes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/osk/client/osk_c.h"
#include "agents/common/agents.h"
#include "crypto/crypto.h"
#include "dv_build_settings.h"
#include "hostbridge/hostbridge.h"
#include "platform/common/byte_order.h"
#include "platform/host/executor.h"
#include "platform/keld/links.h"
#include "platform/osk/engine.h"
#include "platform/osk/frontend.h"
#include "server/http_server.h"
#include "server/service.h"
#include "server/store.h"
#include "tests/platform/osk/templates.h"
#include "tests/server/forge.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_keld.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char* const kTargets[] = {
    "engine_reply_fuzz",        "event_document_fuzz",
    "fuzz_aes_decrypt",         "fuzz_agents_offline_copy",
    "fuzz_agents_server_reply", "fuzz_bignum_bytes",
    "fuzz_host_executor",       "fuzz_host_proxy_reply",
    "fuzz_marshal_reply",       "fuzz_unseal",
    "keld_settings_fuzz",       "osk_markup_fuzz",
    "osk_request_fuzz",         "osk_script_fuzz",
    "server_body_fuzz",         "xml_reader_fuzz",
};

// Seeds larger than this are cut: the fuzzer mutates small inputs faster.
constexpr size_t kMaxSeed = 8192;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dv_fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

fs::path g_out;
std::set<std::string> g_written;

void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  if (bytes.size() > kMaxSeed)
    Fail(target + "/" + name + ": " + std::to_string(bytes.size()) +
         " bytes, more than a seed may hold");
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file) Fail("cannot write " + (dir / name).string());
  g_written.insert(target);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
Bytes One(uint8_t b) {
  return Bytes{b};
}
Bytes Utf16Le(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text)
    out.push_back(static_cast<uint8_t>(c)), out.push_back(static_cast<uint8_t>(c >> 8));
  return out;
}
// The compact form of the document targets: a unit below 0x80 is its byte, any other unit is
// 0x80 and its two little-endian bytes.
Bytes Compact(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
    } else {
      out.push_back(0x80), out.push_back(static_cast<uint8_t>(c)),
          out.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  return out;
}
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 63));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | (c >> 6 & 63)),
          out += static_cast<char>(0x80 | (c & 63));
    } else {
      out += static_cast<char>(0xF0 | c >> 18), out += static_cast<char>(0x80 | (c >> 12 & 63));
      out += static_cast<char>(0x80 | (c >> 6 & 63)), out += static_cast<char>(0x80 | (c & 63));
    }
  }
  return out;
}

// ---- What the run records ---------------------------------------------------------------

struct HostCall {
  Bytes envelope, answer;
  uint32_t function() const {
    return envelope.size() >= 12 ? dv::LoadBe32(envelope.data() + 8) : 0;
  }
  Bytes request() const { return Bytes(envelope.begin() + 8, envelope.end()); }
  Bytes reply() const {
    return answer.size() > 8 ? Bytes(answer.begin() + 8, answer.end()) : Bytes();
  }
};
std::vector<HostCall> g_host;

// The engine's byte stream, both ways, for every channel opened.
struct Channel {
  Bytes written, read;
};
std::vector<std::shared_ptr<Channel>> g_channels;

class RecordingLink : public keld::OskLink {
 public:
  RecordingLink(std::unique_ptr<keld::OskLink> inner, std::shared_ptr<Channel> channel)
      : inner_(std::move(inner)), channel_(std::move(channel)) {}
  bool Write(const uint8_t* data, size_t length) override {
    channel_->written.insert(channel_->written.end(), data, data + length);
    return inner_->Write(data, length);
  }
  long Read(uint8_t* data, size_t length) override {
    const long n = inner_->Read(data, length);
    if (n > 0) channel_->read.insert(channel_->read.end(), data, data + n);
    return n;
  }

 private:
  std::unique_ptr<keld::OskLink> inner_;
  std::shared_ptr<Channel> channel_;
};

// Frames of 4-byte little-endian length and message, as the channel carries them.
std::vector<Bytes> Frames(const Bytes& stream) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const uint32_t n = dv::LoadLe32(stream.data() + at);
    if (stream.size() - at - 4 < n) break;
    out.emplace_back(stream.begin() + static_cast<long>(at + 4),
                     stream.begin() + static_cast<long>(at + 4 + n));
    at += 4 + n;
  }
  return out;
}

// The payloads of a request's records in order (a null marker gives an empty one).
std::vector<Bytes> Records(const Bytes& message) {
  std::vector<Bytes> out;
  size_t at = 24;
  while (at + 2 <= message.size()) {
    if (message.size() - at >= 10 && std::memcmp(message.data() + at, "NULL_PTR!", 10) == 0) {
      out.emplace_back();
      at += 10;
      continue;
    }
    if (message.size() - at < 18) break;
    const uint32_t size = dv::LoadBe32(message.data() + at);
    if (size < 18 || message.size() - at < size) break;
    out.emplace_back(message.begin() + static_cast<long>(at + 16),
                     message.begin() + static_cast<long>(at + size - 2));
    at += size;
  }
  return out;
}

// ---- The server on loopback -------------------------------------------------------------

Bytes HttpRaw(int port, const Bytes& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail("cannot reach the server on loopback");
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    Fail("send to the server failed");
  }
  Bytes reply;
  uint8_t chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    reply.insert(reply.end(), chunk, chunk + n);
  ::close(fd);
  return reply;
}

Bytes Post(const std::string& path, const Bytes& body) {
  return Cat({Of("POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n"),
              body});
}

Bytes BodyOf(const Bytes& reply) {
  static const char kEnd[] = "\r\n\r\n";
  auto at = std::search(reply.begin(), reply.end(), kEnd, kEnd + 4);
  return at == reply.end() ? Bytes() : Bytes(at + 4, reply.end());
}

dravik::Digest DigestOf(const Bytes& b) {
  dravik::Digest d{};
  if (b.size() != d.size()) Fail("the server's nonce is not 20 bytes");
  std::copy(b.begin(), b.end(), d.begin());
  return d;
}

// ---- The run ----------------------------------------------------------------------------

struct Run {
  fs::path dir;
  int port = 0;
  Bytes nonce_reply, entries_reply, comment_nonce_reply, comment_reply, refusal, not_found;
  Bytes offline_file;
  std::map<uint32_t, int> ui_kind;  // engine function identifier -> call 0..5 of the fuzz target
  std::vector<std::u16string> documents;
};

void SetScript(Run& run, const std::string& name, const std::string& text) {
  const fs::path path = run.dir / name;
  std::ofstream(path) << text;
  setenv("KELD_OSK_FRONTEND", "script", 1);
  setenv("KELD_OSK_SCRIPT", path.c_str(), 1);
  setenv("KELD_OSK_RENDER", (run.dir / (name + ".render")).c_str(), 1);
}

// Runs one UI call and notes which function identifier its request carried.
void Ui(Run& run, int kind, const std::function<KD_STATUS()>& call) {
  const size_t before = g_channels.back()->written.size();
  call();
  const Bytes& w = g_channels.back()->written;
  if (w.size() >= before + 8) run.ui_kind[dv::LoadBe32(w.data() + before + 4)] = kind;
}

const char kReaderScript[] = "expect Dravik: for subscribers only\nclose\n";
const char kCommentScript[] =
    "press Post\n"
    "expect-window Enter your name.\n"
    "press Ok\n"
    "expect-closed\n"
    "type Author \"Ada \\u00e9\"\n"
    "type Comment \"Hello & <welcome>\\n\\u2603 \\\"quoted\\\" text\"\n"
    "press Post\n"
    "expect-window Your comment was posted.\n"
    "press Ok\n";

void RunAgents(Run& run) {
  dvtest::TestKeld& keld = dvtest::TestKeld::Get();

  // The server, trusting the test Keld's identity for both agents.
  std::string error;
  auto store = dravik::Store::Open((run.dir / "dravik.db").string(), error);
  if (!store) Fail(error);
  dravik::ServiceConfig config;
  const std::vector<uint8_t> identity = dvtest::TestKeld::DefaultIdentity();
  dravik::Digest id{};
  std::copy(identity.begin(), identity.end(), id.begin());
  config.reader.identities = {id};
  config.comment.identities = {id};
  config.entries_max_chars = 1200;  // keeps the entries reply and the offline copy seed-sized
  dravik::Service service(*store, config);
  dravik::HttpServer http(service, [](const std::string&) {});
  if (!http.Bind("127.0.0.1", 0, error)) Fail(error);
  run.port = http.port();
  std::atomic<bool> finished{false};
  std::thread server([&] {
    http.Run();
    finished = true;
  });

  // The host: its data directory in the scratch directory, port 8080 sent to the server.
  host::Settings settings;
  settings.dataDirectory = run.dir.string();
  settings.addressMap.push_back({0x7F000001, 8080, 0x7F000001, static_cast<uint16_t>(run.port)});
  std::shared_ptr<host::Executor> executor = host::Executor::Create(settings, &error);
  if (!executor) Fail(error);
  keld.SetHost([executor](const std::vector<uint8_t>& envelope, std::vector<uint8_t>& answer) {
    answer = executor->Answer(envelope);
    g_host.push_back({envelope, answer});
    return true;
  });
  keld.SetChannel([]() -> std::unique_ptr<keld::OskLink> {
    std::string error;
    auto inner = keld::MakeOskLink(nullptr, error);
    if (!inner) Fail("engine: " + error);
    g_channels.push_back(std::make_shared<Channel>());
    return std::make_unique<RecordingLink>(std::move(inner), g_channels.back());
  });
  if (StartHostSockets() != 0) Fail("WSAStartup through the host failed");

  // The reader: its window, the attested fetch (which saves the offline copy), the entries
  // shown, every other engine call once, and the user closing the window.
  SetScript(run, "reader.script", kReaderScript);
  if (UiConnect() != 0) Fail("the reader's channel did not open");
  KD_UI_HANDLE window = 0;
  Ui(run, 0, [&] { return KdUiCreateWindow(&window, osktest::kReaderWindow.c_str(), 0); });
  static WCHAR entries[8192];
  FetchEntries(entries, 8192);
  if (std::u16string_view(entries).find(u"did not") != std::u16string_view::npos) {
    Fail("the reader's fetch failed");
  }
  Ui(run, 3, [&] { return KdUiSetProperty(window, u"Entries", nullptr, entries); });
  WCHAR* value = nullptr;
  Ui(run, 4, [&] { return KdUiGetProperty(window, u"Entries", nullptr, &value); });
  if (value != nullptr) MemFree(value);
  Ui(run, 5, [&] { return KdUiSetWindowFlag(window, 1); });
  WCHAR* document = nullptr;
  ULONG length = 0;
  Ui(run, 2, [&] { return KdUiGetEvent(window, &document, &length); });
  if (document != nullptr) run.documents.push_back(document), MemFree(document);
  Ui(run, 1, [&] { return KdUiDestroyWindow(window); });
  UiDisconnect();

  // The offline copy read back, and a small read and write of the sizes the proxy target
  // asks for.
  static WCHAR copy[8192];
  if (LoadOfflineCopy(copy, 8192) != 0) Fail("the offline copy did not load");
  {
    std::ifstream file(run.dir / "dvreader.dat", std::ios::binary);
    run.offline_file.assign(std::istreambuf_iterator<char>(file), {});
  }
  HOST_HANDLE file = HostCreateFile(u"dvreader.dat", 0x80000000u, 1, nullptr, 3, 0x80, 0);
  BYTE small[45];
  DWORD got = 0;
  HostReadFile(file, small, 7, &got, nullptr);
  HostReadFile(file, small, 45, &got, nullptr);
  HostCloseHandle(file);
  file = HostCreateFile(u"scratch.dat", 0x40000000u, 0, nullptr, 2, 0x80, 0);
  HostWriteFile(file, small, 45, &got, nullptr);
  HostCloseHandle(file);
  HostCreateFile(u"missing.dat", 0x80000000u, 1, nullptr, 3, 0x80, 0);  // error 2
  {
    // A short recv on a live connection.
    HOST_SOCKET s = HostSocket(2, 1, 6);
    const uint8_t address[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1};
    HostConnect(s, address, 16);
    const char get[] = "GET /Subscriber.ashx HTTP/1.0\r\n\r\n";
    HostSend(s, reinterpret_cast<const BYTE*>(get), static_cast<int>(sizeof get - 1), 0);
    BYTE part[45];
    HostRecv(s, part, 45, 0);
    HostCloseSocket(s);
  }

  // The comment agent: an empty name refused, then a comment posted.
  SetScript(run, "comment.script", kCommentScript);
  if (UiConnect() != 0) Fail("the comment agent's channel did not open");
  KdUiCreateWindow(&window, osktest::kCommentForm.c_str(), 0);
  for (int step = 0; step < 2; ++step) {
    document = nullptr;
    if (KdUiGetEvent(window, &document, &length) != 0 || document == nullptr) {
      Fail("the comment form gave no event");
    }
    run.documents.push_back(document);
    MemFree(document);
    if (step == 0) {
      KdRendMessageBox(window, u"Dravik", u"Enter your name.", u"Dravik", 0);
    } else if (PostComment(window, u"Ada \u00e9", u"Hello & <welcome>\n\u2603 \"quoted\" text") !=
               0) {
      Fail("the comment was not posted");
    }
  }
  KdUiDestroyWindow(window);
  UiDisconnect();

  // The server's replies as the agents receive them, from a client of our own.
  for (int tries = 0;; ++tries) {
    run.nonce_reply = HttpRaw(run.port, Of("GET /Subscriber.ashx HTTP/1.0\r\n\r\n"));
    const std::string text(run.nonce_reply.begin(), run.nonce_reply.end());
    if (text.find("\n--\n") == std::string::npos) break;  // the fuzz target's separator
    if (tries == 10) Fail("every nonce held the separator");
  }
  dvtest::Forger forger;
  const Bytes reader_body = forger.ReaderBody(DigestOf(BodyOf(run.nonce_reply)), id);
  run.entries_reply = HttpRaw(run.port, Post("/Subscriber.ashx", reader_body));
  run.refusal = HttpRaw(run.port, Post("/Subscriber.ashx", reader_body));  // nonce spent
  run.comment_nonce_reply = HttpRaw(run.port, Of("GET /Comment.ashx HTTP/1.0\r\n\r\n"));
  run.comment_reply = HttpRaw(
      run.port, Post("/Comment.ashx", forger.CommentBody(DigestOf(BodyOf(run.comment_nonce_reply)),
                                                         id, u"Bo", u"Short and plain.")));
  run.not_found = HttpRaw(run.port, Of("GET /nothing HTTP/1.0\r\n\r\n"));

  // The server gone: the reader falls back to its copy (a refused connection).
  while (!finished) {
    http.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.join();
  FetchEntries(entries, 8192);
  keld.SetHost(nullptr);
  keld.SetChannel(nullptr);
}

// ---- Seeds per target -------------------------------------------------------------------

void ServerReplySeeds(const Run& run) {
  const Bytes sep = Of("\n--\n");
  const char* t = "fuzz_agents_server_reply";
  Seed(t, "reader-entries", Cat({One(0), run.nonce_reply, sep, run.entries_reply}));
  Seed(t, "reader-entries-chunks", Cat({One(7), run.nonce_reply, sep, run.entries_reply}));
  Seed(t, "comment-posted", Cat({One(0), run.comment_nonce_reply, sep, run.comment_reply}));
  Seed(t, "refused", Cat({One(0), run.nonce_reply, sep, run.refusal}));
  Seed(t, "not-found", Cat({One(0), run.not_found}));
}

void OfflineCopySeeds(const Run& run) {
  const char* t = "fuzz_agents_offline_copy";
  Seed(t, "file-whole", Cat({One(0xF8), run.offline_file}));
  Seed(t, "file-short-capacity", Cat({One(0x10), run.offline_file}));
  Bytes cut(run.offline_file.begin(),
            run.offline_file.begin() + static_cast<long>(run.offline_file.size() / 2));
  Seed(t, "file-cut", Cat({One(0xF8), cut}));
  Seed(t, "genuine", {0xF9});
  Seed(t, "genuine-small-capacity", {0x03});
  // Edits of a genuine copy: the sealed key's length, its body, the text length, the text.
  Seed(t, "edit-key-length", {0xF9, 0x00, 0x00, 0x01});
  Seed(t, "edit-sealed-key", {0xF9, 0x00, 0x20, 0x80});
  Seed(t, "edit-text-length",
       {0xF9, 0x00, static_cast<uint8_t>(4 + dv::LoadLe32(run.offline_file.data())), 0x02});
  Seed(t, "edit-last-block", {0xF9, 0xFF, 0xFF, 0x01});
}

void BignumSeeds(const Run& run) {
  const char* t = "fuzz_bignum_bytes";
  // The quote's RSA modulus: blob = [u32 432][record], modulus at 12 in the record.
  const HostCall* post = nullptr;
  for (const HostCall& c : g_host) {
    if (c.function() == host::kSend) {
      const auto records = Records(c.request());
      if (records.size() >= 2 && records[1].size() >= 436 &&
          std::memcmp(records[1].data(), "POST", 4) != 0) {
        post = &c;
        break;
      }
    }
  }
  Bytes modulus;
  for (const HostCall& c : g_host) {
    if (c.function() != host::kSend) continue;
    const auto records = Records(c.request());
    if (records.size() < 2) continue;
    const Bytes& data = records[1];
    static const char kEnd[] = "\r\n\r\n";
    auto at = std::search(data.begin(), data.end(), kEnd, kEnd + 4);
    Bytes body = at == data.end() ? data : Bytes(at + 4, data.end());
    if (body.size() >= 16 + 128 && dv::LoadLe32(body.data()) == 432) {
      modulus.assign(body.begin() + 16, body.begin() + 16 + 128);
      break;
    }
  }
  (void)post;
  if (modulus.empty()) Fail("no quote among the recorded sends");
  auto bits = [](uint32_t b) {
    return Bytes{static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
  };
  const Bytes nonce = BodyOf(run.nonce_reply);
  Seed(t, "modulus-1024", Cat({bits(1024), modulus, One(16)}));
  Seed(t, "half-512", Cat({bits(512), Bytes(modulus.begin(), modulus.begin() + 64), One(3)}));
  Seed(t, "nonce-160", Cat({bits(160), nonce, One(1)}));
  for (uint32_t b : {31u, 33u, 63u, 65u, 97u}) {
    Seed(t, "edge-" + std::to_string(b),
         Cat({bits(b), Bytes(modulus.begin(), modulus.begin() + (b + 7) / 8),
              One(static_cast<uint8_t>(b))}));
  }
  Seed(t, "top-digit-zero",
       Cat({bits(256), Bytes(4, 0), Bytes(modulus.begin(), modulus.begin() + 28), One(5)}));
}

void AesSeeds(const Run& run) {
  const char* t = "fuzz_aes_decrypt";
  const Bytes text = Utf16Le(u"Yesterday's entries, sealed to this agent. \u00e9\u2603");
  struct Case {
    const char* name;
    uint8_t selector;
    uint32_t key_length;
    uint32_t plain;
    uint8_t shortfall;
  } cases[] = {{"aes128", 0, 16, static_cast<uint32_t>(text.size()), 0},
               {"aes192", 1, 24, 40, 0},
               {"aes256", 2, 32, 16, 0},
               {"aes128-one-block", 0, 16, 15, 0},
               {"aes128-two-blocks-and-pad", 0, 16, 32, 0},
               {"aes128-short-capacity", 0, 16, 33, 201}};
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x11 * i + 3);
  for (const Case& c : cases) {
    uint32_t out = 16 * (c.plain / 16 + 1);
    Bytes ct(out);
    if (AesEncrypt(c.key_length, key.data(), c.plain, text.data(), &out, ct.data()) != 0) {
      Fail("AesEncrypt failed");
    }
    Seed(t, c.name,
         Cat({One(c.selector), One(c.shortfall), Bytes(key.begin(), key.begin() + c.key_length),
              ct}));
  }
  // The offline copy's sealed key under this build's seal key.
  const uint32_t s = dv::LoadLe32(run.offline_file.data());
  Seed(t, "sealed-key-build-key",
       Cat({One(0), One(0), Bytes(dvbuild::kSealKey, dvbuild::kSealKey + 16),
            Bytes(run.offline_file.begin() + 4, run.offline_file.begin() + 4 + s)}));
}

void UnsealSeeds(const Run& run) {
  const char* t = "fuzz_unseal";
  const uint32_t s = dv::LoadLe32(run.offline_file.data());
  const Bytes sealed(run.offline_file.begin() + 4, run.offline_file.begin() + 4 + s);
  Seed(t, "offline-copy-key", Cat({One(0), sealed}));
  // The same block decrypted: mode 1 encrypts it again under the fuzz build's key.
  Bytes plain(sealed.size());
  uint32_t n = static_cast<uint32_t>(plain.size());
  if (AesDecrypt(16, dvbuild::kSealKey, static_cast<uint32_t>(sealed.size()), sealed.data(), &n,
                 plain.data()) != 0) {
    Fail("the sealed key does not decrypt with this build's seal key");
  }
  plain.resize(n);
  Seed(t, "offline-copy-block", Cat({One(1), plain}));
  // A seal of data with a recipient identity (the fuzz target's Keld answers 1..20).
  const uint8_t data[16] = {'s', 'e', 'a', 'l', 'e', 'd', ' ', 'b', 'y', ' ', 't', 'h', 'i', 's'};
  std::vector<uint8_t> recipient = dvtest::TestKeld::DefaultIdentity();
  uint32_t size = 0;
  Seal(16, data, 20, recipient.data(), &size, nullptr);
  Bytes blob(size);
  if (Seal(16, data, 20, recipient.data(), &size, blob.data()) != 0) Fail("Seal failed");
  Seed(t, "seal-with-recipient", Cat({One(0), blob}));
  n = static_cast<uint32_t>(blob.size());
  Bytes block(blob.size());
  AesDecrypt(16, dvbuild::kSealKey, static_cast<uint32_t>(blob.size()), blob.data(), &n,
             block.data());
  block.resize(n);
  Seed(t, "seal-with-recipient-block", Cat({One(1), block}));
}

void HostSeeds() {
  // Executor: the recorded requests, grouped as the agents send them, each [u16 LE length]
  // [message]; connect and recv are left out by the target.
  const char* t = "fuzz_host_executor";
  std::vector<Bytes> files, sockets, startup;
  for (const HostCall& c : g_host) {
    const uint32_t f = c.function();
    if (f == host::kConnect || f == host::kRecv) continue;
    if (f == host::kWSAStartup) startup.push_back(c.request());
    (f >= host::kWSAStartup ? sockets : files).push_back(c.request());
  }
  auto pack = [](const std::vector<Bytes>& messages, size_t from, size_t count) {
    Bytes out{0};
    for (size_t i = from; i < messages.size() && i < from + count; ++i) {
      out.push_back(static_cast<uint8_t>(messages[i].size())),
          out.push_back(static_cast<uint8_t>(messages[i].size() >> 8));
      out.insert(out.end(), messages[i].begin(), messages[i].end());
    }
    return out;
  };
  // One seed per open: from a CreateFileW (or socket) to the call before the next one, as
  // the offline copy's save and load and the exchanges make them.
  auto groups = [&](const std::vector<Bytes>& messages, uint32_t opener, const std::string& name) {
    for (size_t i = 0, n = 0; i < messages.size() && n < 6;) {
      size_t end = i + 1;
      while (end < messages.size() && dv::LoadBe32(messages[end].data()) != opener) ++end;
      Seed(t, name + "-" + std::to_string(n++), pack(messages, i, std::min<size_t>(end - i, 8)));
      i = end;
    }
  };
  groups(files, host::kCreateFileW, "files");
  groups(sockets, host::kSocket, "sockets");
  if (!startup.empty()) {
    Bytes envelope_first = pack(startup, 0, 1);
    Seed(t, "startup", envelope_first);
  }
  // Structured mode: create "notes", write 12 bytes, size, read, close.
  Seed(t, "structured-file", {0x01, 0,    0,    5,    'n',  'o',  't',  'e',  's', 0x00,
                              0x00, 0x00, 0xC0, 0x03, 0x04,  // create
                              0x01, 0,    12,   'h',  'e',  'l',  'l',  'o',  ' ', 'w',
                              'o',  'r',  'l',  'd',  '!',  0x01, 0x01, 0x03, 0,   0,  // size
                              0x02, 0,    0,    12,   0,    0,    0,    0x01,          // read
                              0x04, 0,    0});                                         // close
  Seed(t, "structured-sockets", {0x01, 0x05, 0, 0,    0x02, 0x02, 0,    0,  // WSAStartup 2.2
                                 0x06, 0,    0, 0x01, 0x02, 0x01, 0x0D, 0, 0, 0x00, 0x02, 0x01});

  // Proxy replies: [proxy][flags][answer] with the honest prefix added by the target.
  const char* p = "fuzz_host_proxy_reply";
  struct Want {
    uint32_t function;
    uint8_t proxy;
    uint32_t length;  // the call's length, when the target's length must match
  } wants[] = {
      {host::kReadFile, 0x00, 45},   {host::kCreateFileW, 0x01, 0}, {host::kWriteFile, 0xF2, 45},
      {host::kCloseHandle, 0x03, 0}, {host::kGetFileSize, 0x04, 0}, {host::kWSAStartup, 0x05, 0},
      {host::kSocket, 0x06, 0},      {host::kCloseSocket, 0x07, 0}, {host::kConnect, 0x08, 0},
      {host::kSend, 0x09, 0},        {host::kRecv, 0x0A, 45}};
  for (const Want& w : wants) {
    for (const HostCall& c : g_host) {
      if (c.function() != w.function) continue;
      const auto records = Records(c.request());
      // ReadFile and recv: the reply of the 45-byte call fits the target's buffer.
      if (w.length != 0 && (w.function == host::kReadFile || w.function == host::kRecv)) {
        if (records.size() < 3 || records[2].size() < 4 ||
            dv::LoadLe32(records[2].data()) != w.length) {
          continue;
        }
      }
      const uint8_t proxy =
          w.length != 0 && (w.function == host::kReadFile || w.function == host::kRecv)
              ? static_cast<uint8_t>(0xF0 | w.proxy)
              : w.proxy;
      Seed(p, "reply-" + std::to_string(w.function & 0xFF), Cat({One(proxy), One(1), c.reply()}));
      break;
    }
  }
  // CreateFileW's failure: the last one the run made was for a missing file.
  for (auto c = g_host.rbegin(); c != g_host.rend(); ++c) {
    if (c->function() == host::kCreateFileW) {
      Seed(p, "reply-create-missing", Cat({One(0x01), One(1), c->reply()}));
      break;
    }
  }
  // The raw answer, prefix and all, through HostCall; and a failure with null out-pointers.
  for (const HostCall& c : g_host) {
    if (c.function() == host::kGetFileSize) {
      Seed(p, "raw-answer", Cat({One(0x0B), One(0), c.answer}));
      Seed(p, "null-out", Cat({One(0x04), One(3), c.reply()}));
      break;
    }
  }

  // Marshal replies: [plan][reply], the plan's two-bit steps matching the reply's records
  // (0 value, 1 seven bytes, 2 string, 3 result).
  const char* m = "fuzz_marshal_reply";
  std::map<uint32_t, int> count;
  for (const HostCall& c : g_host) {
    uint8_t plan;
    switch (c.function()) {
      case host::kGetFileSize:
        plan = 0x0C;
        break;  // size high, result
      case host::kWriteFile:
        plan = 0x0C;
        break;  // written, result
      case host::kReadFile:
        plan = 0x31;
        break;  // bytes, read count, result
      case host::kRecv:
        plan = 0x0D;
        break;  // bytes, result
      case host::kCreateFileW:
        plan = 0x03;
        break;  // result
      case host::kSocket:
        plan = 0x03;
        break;
      default:
        continue;
    }
    if (count[c.function()]++ >= 2) continue;
    Seed(m,
         "host-" + std::to_string(c.function() & 0xFF) + "-" + std::to_string(count[c.function()]),
         Cat({One(plan), c.reply()}));
  }
}

// The engine's frames: requests as the client wrote them, replies as the engine answered.
void EngineSeeds(const Run& run) {
  std::vector<std::pair<Bytes, Bytes>> calls;
  std::vector<Bytes> streams;
  for (const auto& channel : g_channels) {
    const auto requests = Frames(channel->written), replies = Frames(channel->read);
    for (size_t i = 0; i < requests.size() && i < replies.size(); ++i) {
      calls.emplace_back(requests[i], replies[i]);
    }
    streams.push_back(channel->written);
  }
  if (calls.empty()) Fail("no engine frames were recorded");

  const char* r = "engine_reply_fuzz";
  std::map<int, int> per_kind;
  for (const auto& [request, reply] : calls) {
    if (request.size() < 4) continue;
    auto kind = run.ui_kind.find(dv::LoadBe32(request.data()));
    if (kind == run.ui_kind.end() || per_kind[kind->second]++ >= 2) continue;
    const std::string name =
        "call-" + std::to_string(kind->second) + "-" + std::to_string(per_kind[kind->second]);
    Seed(r, name, Cat({One(static_cast<uint8_t>(kind->second)), reply}));
    if (per_kind[kind->second] == 1) {
      Seed(r, name + "-null-out", Cat({One(static_cast<uint8_t>(0x10 | kind->second)), reply}));
    }
  }

  const char* q = "osk_request_fuzz";
  for (size_t i = 0; i < streams.size(); ++i) {
    Bytes s = streams[i];
    if (s.size() > kMaxSeed) s.resize(kMaxSeed);
    Seed(q, "session-" + std::to_string(i), s);
  }
  std::map<uint32_t, int> per_function;
  for (const auto& [request, reply] : calls) {
    if (request.size() < 4 || per_function[dv::LoadBe32(request.data())]++ >= 1) continue;
    if (request.size() > kMaxSeed) continue;
    Seed(q, "request-" + std::to_string(dv::LoadBe32(request.data()) & 0xFFFF), request);
  }
}

// Windows as the engine builds them, and the event documents it writes for them.
std::vector<std::pair<std::string, std::u16string>> Markups() {
  return {
      {"reader-window", osktest::kReaderWindow},
      {"comment-form", osktest::kCommentForm},
      {"message-box", osktest::MessageBox(u"Dravik", u"Your comment was posted.", {u"Ok"})},
      {"message-box-three", osktest::MessageBox(u"Comment not posted", u"nonce unknown",
                                                {u"Abort", u"Retry", u"Ignore"})},
      {"choices",
       u"<FlowPanel Padding=\"4\">\n"
       u"    <CheckBox ID=\"Keep\" Checked=\"Checked\">Keep a copy</CheckBox>\n"
       u"    <RadioButton ID=\"Short\" Checked=\"Unchecked\">Short</RadioButton>\n"
       u"    <RadioButton ID=\"Long\" Checked=\"Indeterminate\">Long</RadioButton>\n"
       u"    <TextBox ID=\"Note\" Width=\"200\">caf\u00e9 &amp; \u2603</TextBox>\n"
       u"    <Button ID=\"Ok\">Ok</Button>\n"
       u"</FlowPanel>"},
  };
}

std::vector<std::pair<std::string, std::u16string>> Documents(const Run& run) {
  std::vector<std::pair<std::string, std::u16string>> docs;
  for (size_t i = 0; i < run.documents.size(); ++i) {
    docs.emplace_back("recorded-" + std::to_string(i), run.documents[i]);
  }
  // Written by the engine for windows of its own here: typed texts with every escape.
  osk::Engine engine(nullptr);
  struct Act {
    const char* name;
    size_t markup;
    std::u16string box, text, button;
  } acts[] = {
      {"comment-typed", 1, u"Comment", u"<&>\"' \u00e9\u2603\r\n\ttabs \U0001F600", u"Post"},
      {"reader-close", 0, u"Entries", u"Entry one.\nEntry two.", u"Close"},
      {"message-box-ok", 2, u"", u"", u"Ok"},
      {"choices-ok", 4, u"Note", u"a]]>b", u"Ok"},
  };
  const auto markups = Markups();
  for (const Act& a : acts) {
    osk::Handle w = 0;
    if (engine.CreateWindow(markups[a.markup].second, 0, w) != osk::kOk) {
      Fail(std::string("the engine refused the markup of ") + a.name + ": " + engine.LastError());
    }
    if (!a.box.empty()) engine.TypeText(w, a.box, a.text);
    docs.emplace_back(a.name, osk::EventDocument(*engine.Find(w)->root, a.button));
  }
  return docs;
}

void DocumentSeeds(const Run& run) {
  for (const auto& [name, doc] : Documents(run)) {
    Seed("event_document_fuzz", name, Compact(doc));
    Seed("xml_reader_fuzz", name, Cat({One(1), Compact(doc)}));
  }
  // The markup is XML as well; one document in the raw little-endian form.
  const auto markups = Markups();
  Seed("xml_reader_fuzz", "reader-window", Cat({One(1), Compact(markups[0].second)}));
  Seed("xml_reader_fuzz", "choices", Cat({One(1), Compact(markups[4].second)}));
  Seed("xml_reader_fuzz", "raw-utf16", Cat({One(0), Utf16Le(run.documents.at(0))}));
  // Small documents with what the engine never writes but a reader of XML must take or
  // refuse: a declaration, a comment, character and entity references, CDATA.
  Seed("xml_reader_fuzz", "prolog-and-references",
       Cat({One(1), Compact(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!-- one -->"
                            u"<Event><Action Type='Click' ID=\"Ok\"/>&#233;&#x2603;&amp;&lt;"
                            u"&gt;&quot;&apos;</Event>\n")}));
  Seed("xml_reader_fuzz", "cdata", Cat({One(1), Compact(u"<a b=\"&#x41;\"><![CDATA[<x>]]></a>")}));
  Seed("xml_reader_fuzz", "empty-element", Cat({One(1), Compact(u"<Event/>")}));

  for (const auto& [name, markup] : markups) {
    Seed("osk_markup_fuzz", name, Cat({One(0), Of(Utf8(markup))}));
  }
  Seed("osk_markup_fuzz", "reader-window-utf16", Cat({One(1), Utf16Le(markups[0].second)}));
}

void ScriptSeeds() {
  const char* t = "osk_script_fuzz";
  Seed(t, "reader", Of(kReaderScript));
  Seed(t, "comment", Of(kCommentScript));
  Seed(t, "every-command",
       Of("# each command once\n"
          "expect-window Your name:\n"
          "expect-absent Offline\n"
          "type Author \"Ada\"*3\n"
          "type Comment \"line\\r\\n\\t\\\\\"\n"
          "expect-value Author AdaAdaAda\n"
          "check Author Checked\n"
          "show\n"
          "press Post\n"
          "expect-window Enter your name.\n"
          "press Ok\n"
          "expect-closed\n"
          "close\n"
          "end\n"));
  Seed(t, "refused", Of("type Author \"unterminated\npress\n"));
}

void BodySeeds() {
  const char* t = "server_body_fuzz";
  // The agents' own bodies from the run (their identity is not the one the target trusts).
  int n = 0;
  for (const HostCall& c : g_host) {
    if (c.function() != host::kSend) continue;
    const auto records = Records(c.request());
    if (records.size() < 2) continue;
    const Bytes& data = records[1];
    static const char kEnd[] = "\r\n\r\n";
    auto at = std::search(data.begin(), data.end(), kEnd, kEnd + 4);
    if (at == data.end() || at + 4 == data.end()) continue;
    const std::string head(data.begin(), at);
    const bool comment = head.find("/Comment.ashx") != std::string::npos;
    if (head.rfind("POST", 0) != 0) continue;
    Seed(t, std::string(comment ? "agent-comment-" : "agent-reader-") + std::to_string(n++),
         Cat({One(comment ? 1 : 0), Bytes(at + 4, data.end())}));
  }
  // Bodies the target's own world accepts: its nonce and agent, a comment whose last byte
  // leaves the nonce outstanding.
  dvtest::Forger forger;
  const dravik::Digest nonce = dvtest::FilledDigest(0x4E), agent = dvtest::FilledDigest(0xA1);
  Seed(t, "forged-reader", Cat({One(0), forger.ReaderBody(nonce, agent)}));
  Seed(t, "forged-comment",
       Cat({One(1), forger.CommentBody(nonce, agent, u"Ann", u"Plain text.")}));
  // Edits of the target's genuine bodies: none (accepted), one flipped byte, a cut.
  Seed(t, "genuine-reader", {0x02, 0x00, 0x00});
  Seed(t, "genuine-comment", {0x03, 0x00, 0x00});
  Seed(t, "reader-flipped-quote", {0x02, 0x01, 0x01, 0x07, 0x80, 0x00, 0x00});
  Seed(t, "comment-flipped-name", {0x03, 0x18, 0x01, 0x00, 0x00});
  Seed(t, "reader-cut", {0x02, 0x00, 0x00, 0x16});
}

void SettingsSeeds() {
  // Eight NUL-separated values (KELD_DEBUG_LOG, DEBUGGER, PAGE_CAP, PAGE_GUARD, HOST, OSK,
  // FAIL_KCAID, TRACE), then the arguments: what the demo, the tests and users set.
  const char* t = "keld_settings_fuzz";
  auto fields = [](std::vector<std::string> f) {
    Bytes out;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i) out.push_back(0);
      out.insert(out.end(), f[i].begin(), f[i].end());
    }
    return out;
  };
  Seed(t, "demo", fields({"build/demo/keld.log", "", "", "", "", "", "", ""}));
  Seed(t, "sockets",
       fields({"", "", "", "", "unix:/tmp/dvhost.sock", "unix:/tmp/oskd.sock", "", ""}));
  Seed(t, "limits", fields({"", "1", "256", "1", "", "", "second", "1"}));
  Seed(t, "options",
       fields({"", "", "", "", "", "", "", "", "--keld-page-cap", "64", "--keld-host",
               "unix:/run/h.sock", "--keld-trace"}));
  Seed(t, "identity", fields({"", "", "", "", "", "", "", "", "--identity"}));
  Seed(t, "help", fields({"", "", "", "", "", "", "", "", "--help"}));
  Seed(t, "refused", fields({"", "", "lots", "", "tcp:8080", "", "sometimes", ""}));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc == 2 ? argv[1] : "";
  if (arg == "--list") {
    for (const char* t : kTargets) std::printf("%s\n", t);
    return 0;
  }
  if (argc != 2 || arg == "--help" || arg == "-h" || arg.empty() || arg[0] == '-') {
    std::fprintf(
        argc == 2 && (arg == "--help" || arg == "-h") ? stdout : stderr,
        "usage: dv_fuzz_seeds DIR | --list\n"
        "Writes DIR/<target>/<seed> for every target of --list, from a run of the\n"
        "agents' code against the host executor, the OSK engine and the Dravik server\n"
        "on a loopback port. Seeds with a sealed copy depend on this build's seal keys.\n");
    return argc == 2 && (arg == "--help" || arg == "-h") ? 0 : 2;
  }
  g_out = arg;

  {
    // The scratch directory goes before the check below, which may end the program.
    const dvtest::ScratchDir scratch("dv-fuzz-seeds");
    Run run;
    run.dir = scratch.path();
    RunAgents(run);

    ServerReplySeeds(run);
    OfflineCopySeeds(run);
    BignumSeeds(run);
    AesSeeds(run);
    UnsealSeeds(run);
    HostSeeds();
    EngineSeeds(run);
    DocumentSeeds(run);
    ScriptSeeds();
    BodySeeds();
    SettingsSeeds();
  }

  for (const char* t : kTargets) {
    if (!g_written.count(t)) Fail(std::string("no seeds for ") + t);
  }
  std::printf("dv_fuzz_seeds: wrote seeds for %zu targets into %s\n", g_written.size(),
              g_out.c_str());
  return 0;
}
