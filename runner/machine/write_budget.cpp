#include "runner/machine/write_budget.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "runner/brand/hub_url.h"
#include "runner/config/access.h"

namespace runner::machine {

namespace fs = std::filesystem;

// The window is kept as this many buckets per link: memory stays bounded
// however many writes there are, and a write leaves the window at most one
// bucket late.
constexpr std::int64_t kBuckets = 60;

struct WriteBudgetState {
  struct Link {
    std::deque<std::pair<std::int64_t, std::uint64_t>> buckets;  // (bucket, bytes), oldest first
    std::uint64_t held = 0;
  };

  std::shared_ptr<base::Clock> clock;
  WriteLimits limits;
  std::mutex m;
  std::map<std::string, Link> links;
  std::uint64_t disk_held = 0;  // every link's writes under way, whatever their file system

  std::int64_t bucket_now() const {
    auto width = std::max<std::chrono::steady_clock::duration>(limits.window / kBuckets, std::chrono::seconds(1));
    return clock->now().time_since_epoch() / width;
  }
  // Under `m`: what `link` wrote inside the window; forgets what fell out.
  std::uint64_t written(Link& link, std::int64_t now) {
    while (!link.buckets.empty() && link.buckets.front().first <= now - kBuckets) link.buckets.pop_front();
    std::uint64_t sum = 0;
    for (const auto& [_, bytes] : link.buckets) sum += bytes;
    return sum;
  }
  // Under `m`: a link with nothing in the window and nothing under way is forgotten.
  void forget_idle(std::int64_t now) {
    for (auto it = links.begin(); it != links.end();) {
      if (it->second.held == 0 && written(it->second, now) == 0) it = links.erase(it);
      else ++it;
    }
  }
};

namespace {

std::string size_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (v /= 1024; v >= 1024 && unit + 1 < std::size(kUnits); v /= 1024) ++unit;
  std::string n = fmt::format("{:.1f}", v);
  if (n.ends_with(".0")) n.resize(n.size() - 2);
  return n + " " + kUnits[unit];
}

std::string window_text(std::chrono::seconds w) {
  auto s = w.count();
  if (s % 3600 == 0) return s == 3600 ? "hour" : fmt::format("{} hours", s / 3600);
  if (s % 60 == 0) return s == 60 ? "minute" : fmt::format("{} minutes", s / 60);
  return fmt::format("{} seconds", s);
}

// `percent` of `total`, exact for small totals and without overflow for large ones.
std::uint64_t share(std::uint64_t total, unsigned percent) {
  return total / 100 * percent + total % 100 * percent / 100;
}

struct Disk {
  fs::path measured;          // the nearest folder (or file) that exists
  std::uint64_t missing = 0;  // names to make below it, the file's own included
  struct statvfs v {};
};

base::Result<Disk> measure(const fs::path& target) {
  Disk d;
  // A relative place (a data folder in the current directory) is measured from there.
  d.measured = target.empty() ? fs::path(".") : target;
  for (;;) {
    if (::statvfs(d.measured.c_str(), &d.v) == 0) return d;
    int err = errno;
    fs::path up = d.measured.parent_path();
    if (up.empty() && d.measured.is_relative() && d.measured != ".") up = ".";
    if ((err != ENOENT && err != ENOTDIR) || up.empty() || up == d.measured)
      return base::sys_error(err, "measure the free space of {}", d.measured.string());
    d.measured = std::move(up);
    ++d.missing;
  }
}

}  // namespace

WriteHold::WriteHold(WriteHold&& other) noexcept
    : state_(std::move(other.state_)), link_(std::move(other.link_)), bytes_(other.bytes_), disk_(other.disk_) {
  other.state_.reset();
}

WriteHold& WriteHold::operator=(WriteHold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    link_ = std::move(other.link_);
    bytes_ = other.bytes_;
    disk_ = other.disk_;
    other.state_.reset();
  }
  return *this;
}

WriteHold::~WriteHold() { release(); }

void WriteHold::commit() { finish(true); }

void WriteHold::release() { finish(false); }

// Gives the hold back; bytes `written` count against the link's window from now.
void WriteHold::finish(bool written) {
  if (!state_) return;
  {
    std::lock_guard lk(state_->m);
    auto& link = state_->links[link_];
    link.held -= bytes_;
    state_->disk_held -= disk_;
    if (written) {
      const std::int64_t now = state_->bucket_now();
      if (!link.buckets.empty() && link.buckets.back().first == now) link.buckets.back().second += bytes_;
      else link.buckets.emplace_back(now, bytes_);
    }
  }
  state_.reset();
}

WriteBudget::WriteBudget(std::shared_ptr<base::Clock> clock, WriteLimits limits)
    : state_(std::make_shared<WriteBudgetState>()) {
  state_->clock = clock ? std::move(clock) : base::Clock::system();
  state_->limits = limits;
}

bool WriteBudget::bounded(const config::Config& cfg, const config::Origin& origin) {
  return !origin.is_local() && config::link_access(cfg, origin) != config::Access::Full;
}

base::Result<WriteHold> WriteBudget::hold(const config::Config& cfg, const config::Origin& origin,
                                          std::string_view operation, const fs::path& target, std::uint64_t bytes,
                                          Reserve reserve) {
  if (!bounded(cfg, origin)) return WriteHold{};
  auto g = guard(cfg, origin, std::string(operation), reserve);
  return g(target, bytes);
}

WriteGuard WriteBudget::guard(const config::Config& cfg, const config::Origin& origin, std::string operation,
                              Reserve kind) {
  if (!bounded(cfg, origin)) return {};
  return [state = state_, link = brand::normalize_url(origin.url), operation = std::move(operation), kind](
             const fs::path& target, std::uint64_t bytes) -> base::Result<WriteHold> {
    auto d = measure(target);
    if (!d) return base::Error(fmt::format("`{}`", operation), std::move(d).error());
    const auto& v = d->v;
    const std::uint64_t block = v.f_frsize ? v.f_frsize : 4096;
    // The file's blocks (a file takes one even when empty) and one for each folder made on the way.
    const std::uint64_t folders = d->missing > 0 ? d->missing - 1 : 0;
    const std::uint64_t need = (std::max<std::uint64_t>(bytes, 1) + block - 1) / block * block + folders * block;
    const std::uint64_t free = static_cast<std::uint64_t>(v.f_bavail) * block;
    const std::uint64_t total = static_cast<std::uint64_t>(v.f_blocks) * block;
    const WriteLimits& limits = state->limits;
    const std::uint64_t reserve =
        kind == Reserve::Text
            ? limits.text_reserve_bytes
            : std::max(limits.reserve_bytes, std::min(share(total, limits.reserve_percent), limits.reserve_share_cap));

    std::lock_guard lk(state->m);
    const std::int64_t now = state->bucket_now();
    if (free < reserve || free - reserve < need + state->disk_held) {
      return base::make_error(
          "`{}`: not enough free space: links below `full` must leave {} free on the file system of {} ({} free, "
          "this write needs {})",
          operation, size_text(reserve), d->measured.string(), size_text(free), size_text(need));
    }
    // A file system that counts its files keeps back the same share of them (a replaced file takes a new one first).
    if (v.f_files > 0) {
      const std::uint64_t inodes_reserve = share(v.f_files, limits.reserve_percent);
      const std::uint64_t inodes_free = v.f_favail;
      if (inodes_free < inodes_reserve || inodes_free - inodes_reserve < folders + 1) {
        return base::make_error(
            "`{}`: not enough free files: links below `full` must leave {} files free on the file system of {} ({} "
            "free)",
            operation, inodes_reserve, d->measured.string(), inodes_free);
      }
    }
    state->forget_idle(now);
    auto& entry = state->links[link];
    const std::uint64_t used = state->written(entry, now) + entry.held;
    if (used > limits.link_bytes || limits.link_bytes - used < bytes) {
      return base::make_error(
          "`{}`: the write budget is spent: links below `full` may write {} per {}; this link wrote {} in the last "
          "{} and this write is {} (try again later)",
          operation, size_text(limits.link_bytes), window_text(limits.window), size_text(used),
          window_text(limits.window), size_text(bytes));
    }
    entry.held += bytes;
    state->disk_held += need;
    WriteHold h;
    h.state_ = state;
    h.link_ = link;
    h.bytes_ = bytes;
    h.disk_ = need;
    return h;
  };
}

WriteGuard write_guard(const std::shared_ptr<WriteBudget>& budget, const config::Config& cfg,
                       const config::Origin& origin, std::string operation) {
  if (budget) return budget->guard(cfg, origin, std::move(operation));
  if (!WriteBudget::bounded(cfg, origin)) return {};
  return [operation = std::move(operation)](const fs::path&, std::uint64_t) -> base::Result<WriteHold> {
    return base::make_error("`{}`: writes of links below `full` are not accepted here", operation);
  };
}

}  // namespace runner::machine
