#pragma once
// `session.upload_file`: one file of a session's workspace sent to an https
// URL with a single PUT. The path must be a plain relative path without
// hidden components; it is resolved inside the workspace (links that stay
// inside and visible are fine), and the file is then opened by walking from
// the root without following any link, so a directory swapped for a link
// after the check fails the open instead of leaving the workspace.
// Redirects are never followed; nothing is stored and nothing is retried.
//
// Any number may run at once; each has its own thread and client.
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files/unique_fd.h"

namespace runner::machine::upload {

inline constexpr std::uint64_t kMaxBytes = 419430400;
inline constexpr std::size_t kChunk = 65536;

// Non-empty, relative, only plain names, none of them starting with "."; a
// "." or an empty name after the first changes nothing ("sub/./b.txt").
bool visible_relative_path(const std::filesystem::path& p);

// "invalid upload URL" (with the parser's message) or "expected an HTTPS
// upload URL": https only, a host, no credentials, no fragment.
base::Result<void> check_upload_url(const std::string& url);

// Opens an absolute path read-only and non-blocking, walking from "/" without
// following a link in any component.
base::Result<base::files::UniqueFd> open_without_links(const std::filesystem::path& abs);

// {size}; `workspace` is the session's working directory.
boost::asio::awaitable<base::Result<nlohmann::json>> upload_session_file(std::string workspace, std::string path,
                                                                         std::string url);

}  // namespace runner::machine::upload
