#pragma once
// A realtime speech server for tests: a WebSocket server on loopback, plain
// or over TLS with a given certificate (Beast, one thread per connection), that sends "ready", takes the audio, and
// after the finish answers as scripted ("final", "error", a close, an
// oversized or non-JSON message). It records each connection: the binary
// frames' sizes and bytes, the text messages, how many finishes came and,
// over TLS, the server name the client asked for.
//
// Thread safety: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane_testing {

class SpeechFake {
 public:
  struct Script {
    int reject_status = 0;       // answer the upgrade with this status instead
    bool wrong_accept = false;   // answer 101 with a wrong Sec-WebSocket-Accept
    bool send_ready = true;
    bool second_ready = false;   // a second "ready" right after the first
    std::string after_ready;     // a text message sent right after "ready" (empty: none)
    bool close_after_ready = false;
    // After the finish: the final text, or an error code, or an oversized or
    // non-JSON message, or a close.
    std::optional<std::string> final_text = std::string("hello world");
    std::optional<std::string> error_code;
    bool error_without_code = false;
    bool oversize = false;
    bool not_json = false;
    bool silent_after_finish = false;  // no answer at all: the client's window ends it
  };
  struct Session {
    std::string target;
    std::vector<size_t> frames;  // binary frame sizes, in order
    std::string audio;           // the binary frames joined
    std::vector<std::string> texts;
    int finishes = 0;
    bool ended = false;
    std::string server_name;  // TLS: the SNI name, empty when none was sent
  };
  struct Tls {
    std::filesystem::path cert;  // PEM chain
    std::filesystem::path key;
  };

  SpeechFake();
  explicit SpeechFake(Tls tls);
  ~SpeechFake();
  SpeechFake(const SpeechFake&) = delete;
  SpeechFake& operator=(const SpeechFake&) = delete;

  uint16_t port() const { return port_; }
  // ws://127.0.0.1:<port><path>, or over TLS wss://localhost:<port><path>
  // (the name the test certificate is made for).
  std::string url(const std::string& path = "/v1/stream") const;
  void set_script(Script s);
  std::vector<Session> sessions() const;
  // Waits until `n` connections have ended; false after `bound`.
  bool wait_ended(size_t n, std::chrono::milliseconds bound) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace corvane_testing
