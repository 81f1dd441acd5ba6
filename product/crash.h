#pragma once
// Crash reporting of the host: reports go to a crash-report service addressed by
// a DSN ("https://{32 hex key}@{host}/{numeric project}"). `init` binds the
// process-wide reporter once; `fatal` sends a fatal report and waits for it at
// most 2 seconds. A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// writes the crash's facts to a pending file with async-signal-safe calls only,
// on an alternate signal stack (`base::ensure_signal_stack`: the thread that
// called `init` and the runtime and blocking-pool threads have one, so their
// stack overflow is reported too): the time, the signal and its code, the
// faulting address, the crashing thread's id and its frames as addresses, with
// the modules loaded at `init`. The next `init` symbolizes the frames (where
// the same module is loaded again) and sends the report with the crashed run's
// release on a thread of its own, so the start does not wait for it (process
// exit does), and removes the file. A thread without an alternate stack that
// overflows its stack ends the process unreported.
//
// Before a report leaves the process the filter drops the server name and the
// user, cuts messages and exception texts at the first "?" or quotation mark,
// and replaces the user's home directory by "~" where it stands as a whole
// path component. Nothing here ever fails its caller.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace product::crash {

struct Dsn {
  std::string scheme, key, host, project;  // host may carry ":port"
  // Where events are posted: "{scheme}://{host}/api/{project}/store/".
  std::string store_url() const;
};
// Nothing when `text` is not a DSN. http is accepted only for loopback hosts.
std::optional<Dsn> parse_dsn(std::string_view text);

// The text with everything from the first "?" or quotation mark replaced by
// "…", then each occurrence of `home` that is a whole path prefix replaced by
// "~" (home shorter than 2 bytes: none).
std::string clean_text(std::string_view text, const std::optional<std::string>& home);
// The filter applied to every event before it is sent.
nlohmann::json filter_event(nlohmann::json event, const std::optional<std::string>& home,
                            const std::optional<std::string>& user_id);

// Binds the reporter once (later calls change nothing). `pending_dir` holds the
// pending file of a fatal signal; none: no signal reports.
void init(std::string dsn, std::string release, std::string environment,
          std::optional<std::filesystem::path> pending_dir = std::nullopt);
// Reports `message` as fatal and waits until it was sent, at most 2 seconds.
void fatal(std::string_view message);
// The user id later reports carry (the desktop core sets it; the host never does).
void set_user(std::optional<std::string> id);
// How long sending may take.
inline constexpr std::chrono::milliseconds kSendBound{2000};

// The pending file's name in `pending_dir`.
inline constexpr const char* kPendingFile = "crash-pending.json";

}  // namespace product::crash
