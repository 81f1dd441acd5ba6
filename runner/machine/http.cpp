#include "runner/machine/http.h"

#include <memory>

#include "base/ascii.h"

namespace runner::machine::http {

boost::asio::awaitable<Outcome> run(Request request) {
  auto req = std::make_shared<Request>(std::move(request));
  std::function<Outcome(const std::atomic<bool>&)> work = [req](const std::atomic<bool>& stop) {
    return perform(*req, &stop);
  };
  co_return co_await on_own_thread<Outcome>(std::move(work));
}

base::async::Semaphore& transfer_slots() {
  static base::async::Semaphore slots(kMaxTransfers);
  return slots;
}

bool is_plain_http(std::string_view url) {
  return url.size() >= 5 && base::ascii::lower(url.substr(0, 5)) == "http:";
}

}  // namespace runner::machine::http
