/*
 * Builds errors from errno values or the exception in flight, and walks cause links from the
 * outermost error inward. Returned references stay valid only while the error that owns the chain
 * lives.
 */
#include "base/error.h"

#include <cstring>
#include <system_error>

namespace base {

Error Error::from_errno(int errnum) {
  // strerror_r's GNU form returns the text; it may or may not use the buffer.
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e{std::string(text ? text : "unknown error")};
  e.errno_ = errnum;
  return e;
}

Error Error::from_current_exception() {
  try {
    // Rethrows so the handlers below can sort by type; with no exception in flight this calls
    // std::terminate.
    throw;
  } catch (const std::system_error& e) {
    Error err{std::string(e.what())};
    // Only these two categories hold errno values; a code from another category would be misread,
    // so errno_ stays 0.
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
      err.errno_ = e.code().value();
    return err;
  } catch (const std::exception& e) {
    return Error{std::string(e.what())};
  } catch (...) {
    return Error{"unknown exception"};
  }
}

int Error::os_error() const {
  for (const Error* e = this; e; e = e->cause())
    if (e->errno_) return e->errno_;
  return 0;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause()) e = e->cause();
  return *e;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e; e = e->cause()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.chain(); }

}  // namespace base
