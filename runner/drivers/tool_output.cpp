/*
 * Turns a tool result of any JSON shape into one text and a list of images. `collect` drives the
 * walk with an explicit stack, and `collect_one` handles a single value: it adds to `Collected`,
 * stacks array elements or hands back a nested value to go on with. `tool_output` then joins the
 * texts and cuts them with `truncate`. Separately, `read_image_file` makes an image of the same
 * kind from a file on disk, checking its extension and size before reading it.
 */
#include "runner/drivers/tool_output.h"
#include "base/files/env.h"
#include "base/files/read_file.h"

#include <fmt/format.h>

#include <iterator>
#include <sstream>
#include <vector>

#include "base/base64.h"
#include "base/json/json.h"
#include "base/json/member.h"
#include "base/utf8.h"

namespace runner::drivers {

namespace {

using nlohmann::json;

// Texts and images are gathered apart, so how they were interleaved in the result is not kept.
struct Collected {
  std::vector<std::string> texts;
  std::vector<protocol::ToolImage> images;
};

using base::json::member;

// Tries direct `data`, then `source.data`, then a data URL, and adds at most one image. When none
// fits, nothing is added and the walk goes on.
void image_of(const json& o, Collected& out) {
  if (auto* d = member(o, "data"); d && d->is_string()) {
    const json* mt = member(o, "mimeType");
    // The second spelling is read when the first is absent. A `mimeType` that is present but not a
    // string leads to image/png, even beside a good `mime_type`.
    if (!mt) mt = member(o, "mime_type");
    std::string mime = (mt && mt->is_string()) ? mt->get<std::string>() : "image/png";
    out.images.push_back(protocol::make_tool_image(std::move(mime), d->get<std::string>()));
    return;
  }
  if (auto* s = member(o, "source"); s && s->is_object()) {
    if (auto* d = member(*s, "data"); d && d->is_string()) {
      auto* mt = member(*s, "media_type");
      std::string mime = (mt && mt->is_string()) ? mt->get<std::string>() : "image/png";
      out.images.push_back(protocol::make_tool_image(std::move(mime), d->get<std::string>()));
      return;
    }
  }
  const json* url = member(o, "imageUrl");
  if (!url) url = member(o, "image_url");
  if (!url || !url->is_string()) return;
  const auto& u = url->get_ref<const std::string&>();
  if (!u.starts_with("data:")) return;
  auto pos = u.find(";base64,");
  if (pos == std::string::npos) return;
  // For "data:image/webp;base64,AAAA" `pos` is 15: ten characters from 5 give "image/webp", and
  // the data starts at 23, after the 8 of ";base64,".
  out.images.push_back(protocol::make_tool_image(u.substr(5, pos - 5), u.substr(pos + 8)));
}

// One value of the walk; arrays and the members named below lead on to more.
// Returns the next value to walk in place of this one, if any.
const json* collect_one(const json& v, Collected& out, std::vector<const json*>& todo) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return nullptr;
    case json::value_t::string:
      // Empty strings are dropped here so that they add no blank line to the joined text.
      if (!v.get_ref<const std::string&>().empty()) out.texts.push_back(v.get<std::string>());
      return nullptr;
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out.texts.push_back(base::json::dump_compact(v));
      return nullptr;
    case json::value_t::array: {
      const auto& a = v.get_ref<const json::array_t&>();
      // Pushed last to first, so that the first element is on top of the stack and comes off
      // first.
      for (auto it = a.rbegin(); it != a.rend(); ++it) todo.push_back(&*it);
      return nullptr;
    }
    case json::value_t::binary:
      return nullptr;
    case json::value_t::object:
      break;
  }
  if (auto* t = member(v, "type"); t && t->is_string()) {
    const auto& type = t->get_ref<const std::string&>();
    if (type == "text" || type == "inputText" || type == "input_text") {
      if (auto* x = member(v, "text"); x && x->is_string()) out.texts.push_back(x->get<std::string>());
      return nullptr;
    }
    if (type == "image" || type == "inputImage" || type == "input_image") {
      image_of(v, out);
      return nullptr;
    }
    if (type == "resource") {
      // A resource without its body contributes nothing rather than stopping the walk.
      return member(v, "resource");
    }
    if (type == "resource_link") {
      if (auto* u = member(v, "uri"); u && u->is_string()) out.texts.push_back(u->get<std::string>());
      return nullptr;
    }
  }
  // Reached by objects with no string `type` or one not handled above. `content` wins over
  // `contentItems`, and both over `text`.
  if (auto* c = member(v, "content")) return c;
  if (auto* c = member(v, "contentItems")) return c;
  if (auto* x = member(v, "text"); x && x->is_string()) {
    out.texts.push_back(x->get<std::string>());
    return nullptr;
  }
  // Nothing known in the object, so its JSON stands in for it: {"foo":1} comes out as that very
  // text.
  out.texts.push_back(base::json::dump_compact(v));
  return nullptr;
}

// Depth first, in document order, with a stack of its own: tool results nest
// as deep as an agent likes.
void collect(const json& root, Collected& out) {
  // The stack holds pointers into `root`, which must stay alive and unchanged during the walk.
  std::vector<const json*> todo{&root};
  while (!todo.empty()) {
    // A value handed back by `collect_one` is followed at once, before the rest of the stack,
    // which keeps document order.
    const json* v = todo.back();
    todo.pop_back();
    while (v) v = collect_one(*v, out, todo);
  }
}

}  // namespace

std::string truncate(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return std::string(text);
  // In range, since the text is longer than `limit`. The loop steps back over UTF-8 continuation
  // bytes: "aé" with limit 2 lands on the second byte of "é" and goes back to 1, leaving 2 bytes
  // cut. The marker comes on top of `limit`.
  size_t idx = static_cast<size_t>(limit);
  while (idx > 0 && (static_cast<unsigned char>(text[idx]) & 0xC0) == 0x80) --idx;
  return fmt::format("{}… [{} bytes truncated]", text.substr(0, idx), text.size() - idx);
}

ToolOutput tool_output(const nlohmann::json& content, std::uint64_t limit) {
  Collected c;
  collect(content, c);
  std::string joined;
  for (size_t i = 0; i < c.texts.size(); ++i) {
    if (i) joined += '\n';
    joined += c.texts[i];
  }
  return ToolOutput{truncate(joined, limit), std::move(c.images)};
}

std::optional<protocol::ToolImage> read_image_file(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  // The extension includes its dot, so fewer than two characters means there is no type to go by.
  if (ext.size() < 2 || !base::utf8::valid(ext)) return std::nullopt;
  ext = ext.substr(1);
  for (auto& ch : ext) {
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string mime;
  if (ext == "png") mime = "image/png";
  else if (ext == "jpg" || ext == "jpeg") mime = "image/jpeg";
  else if (ext == "gif") mime = "image/gif";
  else if (ext == "webp") mime = "image/webp";
  else return std::nullopt;
  auto info = base::files::file_info(path);
  if (!info || info->type != base::files::FileType::regular) return std::nullopt;
  if (info->size > kMaxImageFileBytes) return protocol::ToolImage{mime, "", true};
  // The cap is one byte above the limit, so that a file which grew after the size check can still
  // show up as too large below.
  auto bytes = base::files::read_file(path.string(), kMaxImageFileBytes + 1);
  if (!bytes) return std::nullopt;
  if (bytes->size() > kMaxImageFileBytes) return protocol::ToolImage{mime, "", true};
  return protocol::make_tool_image(std::move(mime), base::base64::encode(*bytes));
}

}  // namespace runner::drivers
