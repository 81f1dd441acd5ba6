/*
 * Cuts a serialized message into base64 `part` messages and joins them again. The parts of one
 * message share a fresh id and carry their index and the total count; PartJoiner::accept files
 * slices under that id until the count is reached, then reads the joined text as a message.
 * `held_bytes_` has to equal the sum of the pending entries' bytes, which is why entries leave
 * through drop().
 */
#include "runner/protocol/split.h"

#include "base/base64.h"

namespace runner::protocol {

size_t part_slice_len(size_t body_limit) {
  // Also keeps the subtraction from wrapping. A limit of 180 leaves one base64 group, 3 bytes;
  // 1000 leaves 824 characters, 206 groups, 618 bytes.
  if (body_limit < 180) return 0;
  return ((body_limit - 176) / 4) * 3;
}

base::Result<std::vector<WireMsg>> split_wire_msg(const WireMsg& msg, size_t body_limit) {
  return split_wire_text(serialize_wire_msg(msg), body_limit);
}

base::Result<std::vector<WireMsg>> split_wire_text(std::string_view text, size_t body_limit) {
  size_t slice = part_slice_len(body_limit);
  if (slice == 0)
    return base::make_error("body limit of {} bytes is too small to carry a message part", body_limit);
  // Rounds up: 1300 bytes in slices of 618 need 3 parts, the last holding 64. An empty text still
  // makes one part.
  size_t count = text.empty() ? 1 : (text.size() + slice - 1) / slice;
  if (count > kMaxPartCount)
    return base::make_error("a message of {} bytes needs {} parts; the limit is {}", text.size(), count,
                            kMaxPartCount);
  std::string id = uuid_simple();
  std::vector<WireMsg> parts;
  parts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // A cut may fall inside a UTF-8 character; base64 carries the raw bytes, so joining restores
    // it.
    std::string_view piece = text.substr(i * slice, slice);
    parts.emplace_back(WireMsg::Part{id, static_cast<uint32_t>(i), static_cast<uint32_t>(count),
                                     base::base64::encode(piece)});
  }
  return parts;
}

void PartJoiner::drop(std::map<std::string, Pending>::iterator it) {
  held_bytes_ -= it->second.bytes;
  pending_.erase(it);
}

void PartJoiner::expire(uint64_t now_ms) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    // A clock that went backwards drops the entry too. `next` was taken first because drop()
    // invalidates `it`.
    if (now_ms - it->second.first_ms > limits_.max_age_ms || now_ms < it->second.first_ms) drop(it);
    it = next;
  }
}

std::optional<WireMsg> PartJoiner::accept(WireMsg msg, uint64_t now_ms) {
  auto* part = msg.get<WireMsg::Part>();
  if (!part) return msg;
  expire(now_ms);
  if (part->count == 0 || part->count > kMaxPartCount || part->index >= part->count) return std::nullopt;
  auto decoded = base::base64::decode(part->data);
  if (!decoded.ok()) return std::nullopt;
  std::string slice = std::move(decoded.value());

  std::string joined;
  if (part->count == 1) {
    joined = std::move(slice);
  } else {
    auto it = pending_.find(part->id);
    if (it == pending_.end()) {
      if (pending_.size() >= limits_.max_pending) {
        // Make room by dropping the message that has waited longest.
        auto oldest = pending_.begin();
        for (auto i = pending_.begin(); i != pending_.end(); ++i)
          if (i->second.first_ms < oldest->second.first_ms) oldest = i;
        drop(oldest);
      }
      Pending p;
      p.count = part->count;
      p.first_ms = now_ms;
      it = pending_.emplace(part->id, std::move(p)).first;
    }
    Pending& p = it->second;
    if (p.count != part->count) {
      drop(it);  // a sender that changes its mind about the count is not trusted with the rest
      return std::nullopt;
    }
    if (p.slices.count(part->index)) return std::nullopt;  // a repeated part adds nothing
    if (slice.size() > limits_.max_total_bytes || held_bytes_ + slice.size() > limits_.max_total_bytes) {
      drop(it);
      return std::nullopt;
    }
    held_bytes_ += slice.size();
    p.bytes += slice.size();
    p.slices.emplace(part->index, std::move(slice));
    // Held indexes are distinct and below `count`, so reaching that number means none is missing.
    // The map then yields them in index order, whatever order they came in.
    if (p.slices.size() < p.count) return std::nullopt;
    joined.reserve(p.bytes);
    for (auto& [index, s] : p.slices) joined += s;
    drop(it);
  }
  auto whole = read_wire_msg_from_bytes(joined);
  if (!whole.ok() || whole->is<WireMsg::Part>()) return std::nullopt;
  return std::move(whole.value());
}

}  // namespace runner::protocol
