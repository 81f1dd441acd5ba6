#pragma once
// `hub [--listen ADDR] [--public-url URL] [--token T] [--dist DIR] [--release-url URL] [--max-body N]`:
// parses its options and runs the hub in the foreground until it fails.
namespace tavik::hub {

// `argv[0]` is the word "hub". Returns the exit status.
int hub_command(int argc, char** argv);

// Where downloads missing from --dist are sent unless --release-url says otherwise.
inline constexpr const char* kDefaultReleaseUrl = "https://github.com/tavik-relay/tavik/releases/latest/download";

}  // namespace tavik::hub
