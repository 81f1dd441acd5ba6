#pragma once
// One `DesktopCoreBridge` instance: its core, its listeners and media streams
// under their own locks, and the id space they share; the class's wrapping
// and unwrapping of instances.
//
// Thread safety: the tables may be used from any thread under their mutexes;
// `wrap_instance`, `instance` and `construct` run on the JavaScript thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <node_api.h>

#include "base/async/cancel.h"
#include "base/async/sync.h"
#include "bridge/core_start.h"
#include "bridge/ids.h"
#include "bridge/listeners.h"
#include "desktop-core/net/http_client.h"

namespace corvane_bridge {

inline constexpr napi_type_tag kInstanceTag = {0x6c0a5e7d9b3f41c2ULL, 0xa51d2e8f07b46c93ULL};

// ---- media streams ----------------------------------------------------------

struct OpenStream {
  base::async::Mutex read_lock;
  std::optional<dc::net::http::Response> body;
  base::async::CancellationToken scope_token;
};

struct MediaTable {
  std::mutex m;
  std::unordered_map<uint32_t, std::shared_ptr<OpenStream>> streams;
};

// ---- the instance -----------------------------------------------------------

struct EnvState;

struct Native {
  std::shared_ptr<CoreHandle> core;
  std::shared_ptr<ListenerTable> listeners = std::make_shared<ListenerTable>();
  std::shared_ptr<MediaTable> media = std::make_shared<MediaTable>();
  std::shared_ptr<IdSpace> ids;
};

// Removes and aborts every listener; used by `shutdown` and the teardown.
void abort_listeners(Native& n);
void close_streams(Native& n);
void drop_stream(Native& n, uint32_t id);

// The class's constructor: only the module itself makes instances.
napi_value construct(napi_env env, napi_callback_info info);
napi_value wrap_instance(napi_env env, std::shared_ptr<Native> native);
// The instance `self` wraps; throws `js::Failed` for anything else.
std::shared_ptr<Native> instance(napi_env env, napi_value self);

}  // namespace corvane_bridge
