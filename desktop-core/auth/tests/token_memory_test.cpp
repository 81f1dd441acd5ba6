// No copy of the session token is left in this process's memory once the core
// is shut down: a browser sign-in against the fake API, calls with the token
// (the session list among them, whose answer names it),
// the shutdown, then every readable and writable mapping (heap, stacks,
// anonymous memory, freed chunks included) read through /proc/self/mem and
// searched. Both vaults: the file (no Secret Service) and GNOME Keyring.
//
// The test never holds the token as text: it makes it up inverted (every byte
// xor 0xff), the fake issues it from that, and the search inverts what it
// reads, so neither the needle nor the read buffer counts as a copy.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/crypto.h>

#include "base/crypto.h"
#include "desktop-core/auth/sign_in.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/net/request.h"
#include "platform/device_facts.h"
#include "platform/file_vault.h"
#include "platform/keyring_vault.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/private_keyring.h"
#include "testing/support/support.h"

namespace desktop_core::auth {
namespace {

using namespace std::chrono_literals;
using corvane_testing::Keyring;

constexpr int kCalls = 20;

// A token in the fake's form ("tok_" and 24 URL-safe characters), inverted.
std::vector<unsigned char> inverted_token() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> out;
  for (char c : std::string_view("tok_")) out.push_back(static_cast<unsigned char>(c) ^ 0xff);
  std::string noise = base::crypto::random_bytes(24);
  for (char b : noise) out.push_back(static_cast<unsigned char>(kAlphabet[static_cast<unsigned char>(b) % 64]) ^ 0xff);
  OPENSSL_cleanse(noise.data(), noise.size());
  return out;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Copies of the inverted `needle`'s original in this process's readable and
// writable mappings; the read buffer is a mapping of its own, left out.
size_t copies_in_memory(const std::vector<unsigned char>& needle) {
  constexpr size_t kChunk = 1 << 20;
  void* raw = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::runtime_error("cannot map a read buffer");
  auto* buf = static_cast<unsigned char*>(raw);
  auto own = reinterpret_cast<uintptr_t>(raw);
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("cannot open /proc/self/mem");
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t found = 0;
  while (std::getline(maps, line)) {
    uintptr_t begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || begin == own) continue;
    // Chunks overlap by the needle's length; a copy in the overlap counts in the next chunk.
    const size_t step = kChunk - needle.size();
    for (uintptr_t at = begin; at < end; at += step) {
      size_t want = std::min<size_t>(kChunk, end - at);
      ssize_t got = ::pread(mem, buf, want, static_cast<off_t>(at));
      if (got <= 0) break;
      bool last = static_cast<size_t>(got) < want || at + static_cast<size_t>(got) >= end;
      for (ssize_t i = 0; i < got; ++i) buf[i] ^= 0xff;
      for (size_t k = 0; k + needle.size() <= static_cast<size_t>(got); ++k) {
        void* hit = std::memchr(buf + k, needle[0], static_cast<size_t>(got) - needle.size() + 1 - k);
        if (!hit) break;
        k = static_cast<size_t>(static_cast<unsigned char*>(hit) - buf);
        if (std::memcmp(buf + k, needle.data(), needle.size()) == 0 && (last || k < step)) ++found;
      }
      std::memset(buf, 0, static_cast<size_t>(got));
      if (last) break;
    }
  }
  ::close(mem);
  ::munmap(raw, kChunk);
  return found;
}

// The core's parts that see the token, as the desktop composes them: the
// vault (the Secret Service, the file when it is away), the kernel with the
// request layer, the sign-in's own client; all gone before the scan.
struct SignedInCore : desktop_fakes::IoRuntime {
  corvane_testing::TempDir tmp{"token-memory"};
  corvane_testing::FakeApi api{tmp.path() / "fake"};
  std::shared_ptr<platform::FileVault> file = std::make_shared<platform::FileVault>(tmp.path() / "vault");
  std::shared_ptr<platform::KeyringVault> vault =
      std::make_shared<platform::KeyringVault>("app.corvane.desktop.dev", file, nullptr);
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<Kernel> kernel;
  SignInDeps deps;
  // The listed sessions' handles, kept with the core as the window's commands keep them.
  std::shared_ptr<net::gateway::routes::ListedSessionTokens> listed =
      std::make_shared<net::gateway::routes::ListedSessionTokens>();

  SignedInCore() {
    net::http::ClientOptions co;
    co.extra_ca_file = api.ca_file();
    deps.requests.slot = std::make_shared<net::request::ClientSlot>(io().get_executor(), co);
    deps.requests.clock = std::make_shared<base::SystemClock>();
    KernelDeps d;
    d.ex = io().get_executor();
    d.clock = clock;
    d.pool = std::make_shared<base::async::BlockingPool>(2);
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(std::make_shared<desktop_fakes::StoreControls>());
    d.secrets = vault;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.requests = std::make_shared<net::request::NetRequestLayer>(deps.requests);
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel = run(Kernel::start(o, "1.2.3", 7, ClientStage::kDev, d));
    deps.kernel = kernel->shared();
    deps.state = std::make_shared<SignInState>();
    deps.accounts = std::make_shared<AccountsIndexStore>(tmp.path() / "accounts_index.json", vault);
    co.total_timeout = 30s;
    deps.core_client = net::http::Client::make(io().get_executor(), co);
  }

  // The browser's part: the authorize page answers with the callback.
  static boost::asio::awaitable<std::string> browse(std::shared_ptr<net::http::Client> c, std::string url) {
    net::http::Request r;
    r.url = std::move(url);
    auto sent = co_await c->send(std::move(r));
    if (!sent) co_return "failed: " + sent.failure().message;
    co_return sent.value().header("location").value_or("no location");
  }

  void sign_in_and_call() {
    auto url = start_browser_sign_in(*deps.state, *clock, api.origin(), std::nullopt, false);
    ASSERT_TRUE(url.ok());
    std::string callback = run(browse(deps.core_client, *url));
    auto shell = run(complete_sign_in(deps, callback));
    ASSERT_TRUE(shell.ok()) << shell.error().to_string();
    auto scope = deps.kernel->current_scope();
    ASSERT_TRUE(scope);
    // What a window asks with `api.request`: the shell view, and the list of the
    // account's sessions, whose answer names their tokens (ours among them).
    net::gateway::ApiRequestDeps gateway{deps.requests, listed, nullptr, nullptr};
    for (int i = 0; i < kCalls; ++i) {
      ApiRequestParams call;
      call.method = "GET";
      call.path = i % 2 ? "/api/auth/list-sessions" : "/api/app/views/shell";
      auto answer = run(net::gateway::api_request(gateway, scope, call, std::nullopt));
      ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    }
  }

  void shut_down() {
    run(kernel->shutdown());
    stop();
  }
};

// Signs in, calls and shuts the core down; answers the copies left then,
// while the core's parts are still held (as the app holds a core it shut
// down until it lets go of it), and once they are dropped too.
std::pair<size_t, size_t> copies_after_shutdown(const std::vector<unsigned char>& token,
                                                const std::function<void(SignedInCore&)>& check) {
  auto core = std::make_unique<SignedInCore>();
  core->api.control({{"op", "next_token"}, {"inverted_hex", hex(token)}});
  core->sign_in_and_call();
  if (::testing::Test::HasFatalFailure()) return {0, 0};
  check(*core);
  // The search finds what is there: the account holds its token while signed in.
  EXPECT_GE(copies_in_memory(token), 1u);
  core->shut_down();
  size_t held = copies_in_memory(token);
  core.reset();
  return {held, copies_in_memory(token)};
}

// What the vault file holds, searched inverted like memory.
bool file_holds(const std::filesystem::path& file, const std::vector<unsigned char>& token) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> text(1 << 16);
  ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  bool held = false;
  for (ssize_t i = 0; i < got; ++i) text[i] ^= 0xff;
  if (got > 0) held = std::search(text.begin(), text.begin() + got, token.begin(), token.end()) != text.begin() + got;
  OPENSSL_cleanse(text.data(), text.size());
  return held;
}

// Whether the keyring holds the token for the fake's account, asked through
// its own command line tool; its answer comes back as hex, never as the text.
bool keyring_holds(const std::string& origin, const std::vector<unsigned char>& token) {
  // The hex of the token's own bytes, worked out from the inverted ones.
  std::vector<unsigned char> plain;
  for (unsigned char b : token) plain.push_back(b ^ 0xff);
  std::string want = hex(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  std::string cmd = "secret-tool lookup service app.corvane.desktop.dev account 'v2:session:" + origin +
                    ":u_1' 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char b[256];
    while (std::fgets(b, sizeof b, p)) out += b;
    ::pclose(p);
  }
  return out == want;
}

TEST(TokenMemory, NoCopyIsLeftAfterShutdownWithTheFileVault) {
  corvane_testing::in_keyring_child(Keyring::Absent, [](corvane_testing::KeyringSession&) {
    auto token = inverted_token();
    auto [held, dropped] = copies_after_shutdown(token, [&](SignedInCore& core) {
      EXPECT_TRUE(file_holds(core.file->file(), token)) << "the file vault holds the token";
    });
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(dropped, 0u);
  });
}

TEST(TokenMemory, NoCopyIsLeftAfterShutdownWithTheSecretService) {
  corvane_testing::in_keyring_child(Keyring::Unlocked, [](corvane_testing::KeyringSession&) {
    auto token = inverted_token();
    auto [held, dropped] = copies_after_shutdown(token, [&](SignedInCore& core) {
      EXPECT_TRUE(keyring_holds(core.api.origin(), token)) << "the keyring holds the token";
      EXPECT_FALSE(file_holds(core.file->file(), token)) << "and the file does not";
    });
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(dropped, 0u);
  });
}

}  // namespace
}  // namespace desktop_core::auth
