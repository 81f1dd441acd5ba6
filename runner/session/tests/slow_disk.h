#pragma once
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/files/env.h"

namespace runner::session::testing {

// The system's files, but an fsync of a file whose path holds `part` waits,
// once armed, until released: a disk that takes its time. Installed for its
// lifetime. A save the manager runs on a thread of its own may still be inside
// a call when the test ends, so the disk itself is kept, released and no longer
// installed, until the process ends.
class SlowFsync {
 public:
  explicit SlowFsync(std::string part) : disk_(new Disk(std::move(part))) {
    previous_ = base::files::install_env(disk_);
  }
  ~SlowFsync() {
    disk_->release();
    base::files::install_env(previous_);
    retired().push_back(std::unique_ptr<Disk>(disk_));
  }
  SlowFsync(const SlowFsync&) = delete;
  SlowFsync& operator=(const SlowFsync&) = delete;
  void arm() { disk_->arm(); }
  void release() { disk_->release(); }
  bool waiting() { return disk_->waiting(); }

 private:
  class Disk : public base::files::EnvWrapper {
   public:
    explicit Disk(std::string part) : EnvWrapper(base::files::posix_env()), part_(std::move(part)) {}
    void arm() {
      std::lock_guard lk(m_);
      armed_ = true;
    }
    void release() {
      std::lock_guard lk(m_);
      released_ = true;
      cv_.notify_all();
    }
    bool waiting() {
      std::lock_guard lk(m_);
      return waiting_ > 0;
    }
    int fsync(int fd) override {
      char buf[4096];
      ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(part_) != std::string_view::npos) {
        std::unique_lock lk(m_);
        if (armed_ && !released_) {
          ++waiting_;
          cv_.wait(lk, [this] { return released_; });
          --waiting_;
        }
      }
      return base::files::posix_env().fsync(fd);
    }

   private:
    const std::string part_;
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false, released_ = false;
    int waiting_ = 0;
  };
  static std::vector<std::unique_ptr<Disk>>& retired() {
    static auto* kept = new std::vector<std::unique_ptr<Disk>>;  // threads may outlive static destruction
    return *kept;
  }
  Disk* disk_;
  base::files::Env* previous_ = nullptr;
};

// Whether both of `io`'s two threads run a handler at the same time within
// five seconds: false when one of them is held elsewhere.
template <class Io>
bool both_threads_free(Io& io) {
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0, met = 0;
  };
  // Shared: a handler held back runs after this returns.
  auto at = std::make_shared<Meeting>();
  for (int k = 0; k < 2; ++k)
    boost::asio::post(io, [at] {
      std::unique_lock lk(at->m);
      ++at->arrived;
      at->cv.notify_all();
      if (at->cv.wait_for(lk, std::chrono::seconds(5), [&] { return at->arrived >= 2; })) ++at->met;
      at->cv.notify_all();
    });
  std::unique_lock lk(at->m);
  return at->cv.wait_for(lk, std::chrono::seconds(6), [&] { return at->met == 2; });
}

}  // namespace runner::session::testing
