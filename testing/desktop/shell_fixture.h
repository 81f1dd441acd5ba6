#pragma once
// What the desktop core's kernel fixtures share: their io_context with the
// calls that drive it from the test's thread, a listener that records the UI
// events it is given, and the shell identity of a signed-in user.
//
// A fixture inherits `DrivenIo` first among its parts, so the context outlives
// every member that holds its executor.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "desktop-core/kernel/forwarder.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/model/shell.h"
#include "testing/desktop/drive.h"

namespace desktop_fakes {

struct DrivenIo {
  boost::asio::io_context io;

  template <class T>
  static auto wrapped(boost::asio::awaitable<T> aw) {
    return desktop_fakes::wrapped(std::move(aw));
  }
  // Runs the coroutine to its end on `io`, in real time at most 10 s.
  template <class T>
  T drive(boost::asio::awaitable<T> aw) {
    return desktop_fakes::drive(io, std::move(aw));
  }
  // Runs what is ready now.
  void poll() {
    io.restart();
    io.poll();
  }
};

// Takes every UI event (queued) and keeps its text until `take`.
class RecordingListener final : public desktop_core::ui_events::UiListener {
 public:
  desktop_core::ui_events::ListenerAnswer deliver(std::string t) override {
    std::lock_guard lk(m_);
    texts_.push_back(std::move(t));
    return desktop_core::ui_events::ListenerAnswer::kQueued;
  }
  std::vector<std::string> take() {
    std::lock_guard lk(m_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

// `user` signed in at the product's origin.
inline desktop_core::ShellIdentity shell_account(const std::string& user) {
  desktop_core::ShellIdentity id;
  id.origin = "https://corvane.app";
  id.user_id = user;
  id.account_key = desktop_core::account_key(id.origin, user);
  id.name = user;
  return id;
}

}  // namespace desktop_fakes
