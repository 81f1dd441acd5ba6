#pragma once
// The one accept loop of our TCP servers (the daemon's loopback server, the hub).
//
// `accept_loop` accepts until the caller stops it. Running out of descriptors
// (or of kernel memory) never ends it: the pending connection stays in the
// backlog and accepting pauses for 100 ms, so a flood of idle sockets costs a
// pause, not the server. Only a listener that is itself broken ends it with an
// error. Every accepted socket is close-on-exec before `on_socket` gets it.
//
// `WaitingRoom` bounds the connections that have not sent a request header yet
// (nobody has shown a token on them): past its cap the one that has waited
// longest is closed, and a server gives each one `kRequestWait` to send its
// header. Together they keep idle sockets from taking every descriptor.
//
// Thread safety: a `WaitingRoom` may be used from any thread; a seat belongs
// to its connection's task and is dropped on that task's strand, where its
// close also runs. `accept_loop` is one task.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/error.h"

namespace base::async {

// How long a new connection (or a kept-alive one between requests) may take to
// send a whole request header.
inline constexpr std::chrono::seconds kRequestWait{5};

// Half the descriptors this process may open, within [16, 1024].
std::size_t waiting_cap();

class WaitingRoom {
  struct State;

 public:
  explicit WaitingRoom(std::size_t cap = waiting_cap());
  ~WaitingRoom();

  // A connection's place while it waits; leaving (or dropping it) frees the place.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&&) noexcept;
    Seat& operator=(Seat&&) noexcept;
    ~Seat();
    void leave();

   private:
    friend class WaitingRoom;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
    std::shared_ptr<char> alive_;  // a stream seat's close looks at it
  };

  // Takes a place for a connection; `close` ends that connection should it be
  // the longest waiting one when the room is over its cap. It runs at most
  // once, on the thread that takes the new place, so it only posts.
  Seat enter(std::function<void()> close);

  // A seat for a socket-like stream (a `tcp::socket`, a `beast::tcp_stream`):
  // its close is posted to the stream's executor and does nothing once the
  // seat is gone. The stream must outlive the seat.
  template <class Stream>
  Seat enter_stream(Stream& stream) {
    auto alive = std::make_shared<char>();
    Seat seat = enter([ex = stream.get_executor(), weak = std::weak_ptr<char>(alive), s = &stream] {
      boost::asio::post(ex, [weak, s] {
        if (!weak.lock()) return;
        boost::system::error_code ec;
        lowest_socket(*s).close(ec);
      });
    });
    seat.alive_ = std::move(alive);
    return seat;
  }

  std::size_t waiting() const;
  std::size_t cap() const;

 private:
  static boost::asio::ip::tcp::socket& lowest_socket(boost::asio::ip::tcp::socket& s) { return s; }
  template <class Stream>
  static boost::asio::ip::tcp::socket& lowest_socket(Stream& s) {
    return s.socket();
  }

  std::shared_ptr<State> state_;
};

// Accepts connections on `acceptor` until `stopped()` says so or the acceptor is
// closed (success), each socket on the executor `executor_for()` gives (a strand
// per connection) and handed to `on_socket`. Errors only for a broken listener.
boost::asio::awaitable<base::Result<void>> accept_loop(
    boost::asio::ip::tcp::acceptor& acceptor, std::function<boost::asio::any_io_executor()> executor_for,
    std::function<void(boost::asio::ip::tcp::socket)> on_socket, std::function<bool()> stopped);

}  // namespace base::async
