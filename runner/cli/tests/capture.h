#pragma once
// A renderer over in-memory streams: standard output and standard error apart,
// or both into one stream, as `2>&1` puts them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runner/cli/render.h"

namespace runner::cli::testing {

class Capture {
 public:
  explicit Capture(bool one_stream = false) {
    out_f = open_memstream(&out_buf, &out_len);
    err_f = one_stream ? out_f : open_memstream(&err_buf, &err_len);
    r.out = out_f;
    r.err = err_f;
    r.dim_status = false;
  }
  ~Capture() {
    std::fclose(out_f);
    if (err_f != out_f) std::fclose(err_f);
    std::free(out_buf);
    std::free(err_buf);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string out() {
    std::fflush(out_f);
    return std::string(out_buf, out_len);
  }
  std::string err() {
    std::fflush(err_f);
    return err_f == out_f ? std::string() : std::string(err_buf, err_len);
  }

  Renderer r;

 private:
  std::FILE* out_f;
  std::FILE* err_f;
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
};

}  // namespace runner::cli::testing
