// Writes to a store in a loop and reports each committed write on stdout, one
// line each, until it is killed. The crash test kills it at seeded points.
//   store_crash_child <dir> <round>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "desktop-core/storage/operations.h"

namespace storage = desktop_core::storage;
namespace asio = boost::asio;

namespace {

// Each pass awaits a page merge, a draft save and an inbox replacement in turn, and prints a line
// only once the store has returned success, so a line read by the parent stands for a finished
// write. The loop ends only when a write fails; 2, 3 or 4 tells which and becomes the exit status.
asio::awaitable<int> loop(storage::Store s, int round) {
  for (int i = 0;; ++i) {
    std::string conv = fmt::format("group:c{}", i % 3);
    std::vector<storage::timeline::PageMessage> page;
    // Passes lie 100 apart and a page uses 20, so seqs never overlap: round 1, pass 2 gives
    // 10000200 to 10000219. Later rounds reopen the same store and continue higher, up to 100000
    // passes a round.
    int64_t base = (int64_t{round} * 100000 + i) * 100;
    for (int k = 0; k < 20; ++k) {
      storage::timeline::PageMessage m;
      m.message_id = fmt::format("r{}i{}k{}", round, i, k);
      m.seq = base + k;
      m.created_at = base + k;
      m.plain_text = fmt::format("round {} page {} message {} with some words", round, i, k);
      m.sender_name = "writer";
      m.message_json = fmt::format("{{\"id\":\"{}\"}}", m.message_id);
      page.push_back(std::move(m));
    }
    storage::timeline::PageInfo info{base, std::nullopt, true, false};
    auto merged = co_await storage::merge_page(s, conv, std::move(page), info);
    if (!merged) co_return 2;
    std::printf("merge %s r%di%dk19\n", conv.c_str(), round, i);
    // Stdout is a pipe under the test, hence fully buffered: unflushed lines would die with the
    // process.
    std::fflush(stdout);

    desktop_core::DraftRecord d;
    d.conv_stream_id = fmt::format("group:d{}", i % 5);
    d.workspace_id = "w";
    // Grows with every pass and round, so the test can accept a newer value than the last one
    // reported: a kill may fall between commit and print.
    d.text = fmt::format("{}", int64_t{round} * 100000 + i);
    auto saved = co_await storage::save_draft(s, std::move(d));
    if (!saved) co_return 3;
    std::printf("draft group:d%d %lld\n", i % 5, static_cast<long long>(int64_t{round} * 100000 + i));
    std::fflush(stdout);

    std::vector<nlohmann::json> rows;
    for (int k = 0; k < 10; ++k)
      rows.push_back({{"kind", "group"}, {"group_id", fmt::format("g{}", k)}, {"gen", int64_t{round} * 100000 + i}});
    auto replaced = co_await storage::inbox::replace_rows(s, "w", std::move(rows));
    if (!replaced) co_return 4;
    std::printf("inbox w %lld\n", static_cast<long long>(int64_t{round} * 100000 + i));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  auto pool = std::make_shared<base::async::BlockingPool>(2);
  auto rev = std::make_shared<std::atomic<uint64_t>>(1);
  auto s = storage::open_file_store(argv[1], rev, pool, base::Clock::system());
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().to_string().c_str());
    return 1;
  }
  asio::thread_pool io(1);
  auto f = asio::co_spawn(io, loop(*s, std::stoi(argv[2])), asio::use_future);
  // Blocks until the loop ends, keeping the pool and store alive meanwhile.
  return f.get();
}
