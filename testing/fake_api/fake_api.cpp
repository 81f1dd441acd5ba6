/*
 * Runs the fake API as a child process and talks to it in JSON lines. The child's first line
 * reports its ports and CA path, from which the URL getters are built. Control calls send an
 * operation with a fresh id and read lines until that id is answered. The request log takes
 * another way: it is a file in dir_, read anew on each call.
 */
#include "testing/fake_api/fake_api.h"

#include <fstream>
#include <stdexcept>

#include "testing/support/support.h"

namespace corvane_testing {

using nlohmann::json;
using namespace std::chrono_literals;

std::filesystem::path fake_api_script() { return CORVANE_FAKE_API_SCRIPT; }

FakeApi::FakeApi(std::filesystem::path dir) : dir_(std::move(dir)) {
  PeerSpec spec;
  spec.argv = {"node", fake_api_script().string(), "--dir", dir_.string()};
  spec.env = environment_with({}, {"NODE_OPTIONS"});
  proc_ = std::make_unique<PeerProcess>(spec);
  auto line = proc_->read_line(20s);
  if (!line) throw std::runtime_error("fake api did not start: " + proc_->stderr_text());
  // Parsing without exceptions turns a malformed line into a discarded value, which fails the
  // object test and is quoted in the error.
  ready_ = json::parse(*line, nullptr, false);
  if (!ready_.is_object() || !ready_.value("ready", false))
    throw std::runtime_error("fake api: unexpected first line: " + *line);
}

FakeApi::~FakeApi() = default;

static std::string port_url(const char* scheme, const json& ready, const char* key) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(ready.at(key).get<int>());
}

std::string FakeApi::origin() const { return port_url("https", ready_, "api_port"); }
std::string FakeApi::storage_origin() const { return port_url("https", ready_, "storage_port"); }
std::string FakeApi::storage_http_origin() const { return port_url("http", ready_, "storage_http_port"); }
std::string FakeApi::proxy_url() const { return port_url("http", ready_, "proxy_port"); }
std::filesystem::path FakeApi::ca_file() const { return ready_.at("ca").get<std::string>(); }

json FakeApi::control(json op) {
  int id = ++next_id_;
  op["id"] = id;
  if (!proc_->write_json(op)) throw std::runtime_error("fake api: control pipe closed");
  // One deadline covers all lines read, so skipped lines do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = proc_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    json reply = json::parse(*line, nullptr, false);
    // Drops replies to other ids: if call 3 timed out, its late answer must not be taken for call
    // 4's.
    if (!reply.is_object() || reply.value("id", -1) != id) continue;
    if (!reply.value("ok", false)) throw std::runtime_error("fake api: " + reply.value("error", std::string()));
    return reply;
  }
  throw std::runtime_error("fake api: no answer to control " + op.dump());
}

void FakeApi::respond(const std::string& method, const std::string& path, json answer, int times,
                      const std::string& origin) {
  answer["op"] = "respond";
  answer["match"] = {{"method", method}, {"path", path}, {"origin", origin}};
  // With 0 the key is left out, which stands for no limit.
  if (times > 0) answer["times"] = times;
  control(std::move(answer));
}

std::string FakeApi::issue_token(const std::string& token) {
  json op = {{"op", "token"}};
  // Sent only when given; the token returned comes from the reply either way.
  if (!token.empty()) op["token"] = token;
  return control(op).at("token").get<std::string>();
}

void FakeApi::put_blob(const std::string& key, const std::string& bytes, const std::string& content_type) {
  control({{"op", "blob"}, {"key", key}, {"text", bytes}, {"content_type", content_type}});
}

// A missing file gives an empty list. A line that does not parse, such as one still being written,
// is skipped and can appear in a later call.
std::vector<json> FakeApi::requests() const {
  std::vector<json> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    json v = json::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

std::vector<json> FakeApi::requests_to(const std::string& path, const std::string& origin) const {
  std::vector<json> out;
  for (auto& r : requests()) {
    std::string p = r.value("path", std::string());
    // Cuts the logged path at '?', so "/v1/me?x=1" compares as "/v1/me"; without a query, find
    // gives npos and the whole path stays.
    if (p.substr(0, p.find('?')) == path && r.value("origin", std::string()) == origin) out.push_back(r);
  }
  return out;
}

}  // namespace corvane_testing
