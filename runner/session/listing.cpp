// `session.list`: the records a caller may see, one bounded reply at a time.
#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "runner/session/manager.h"

namespace runner::session {

namespace {

// Records in an unpaged reply, and the most a page may ask for: far more than
// a person keeps, and a reply a client reads in one go.
constexpr size_t kWholeList = 10'000;
constexpr uint64_t kDefaultPage = 1'000;
constexpr uint64_t kMostPerPage = 10'000;
// Bytes of records in one reply (records of very long instructions, say): a
// page ends early, with its `next`, rather than outgrow what a client accepts.
constexpr size_t kReplyBytes = 16u << 20;

// The order of both forms: the larger time first, the larger id first among equal times.
bool comes_before(uint64_t a_at, const std::string& a_id, uint64_t b_at, const std::string& b_id) {
  return a_at != b_at ? a_at > b_at : a_id > b_id;
}

constexpr std::string_view kBadCursor = "`cursor` must be the `next` of an earlier `session.list` reply";

}  // namespace

base::Result<ListQuery> read_list_query(const nlohmann::json& params) {
  ListQuery q;
  if (!params.is_object()) return q;
  if (auto it = params.find("limit"); it != params.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() == 0) return base::Error("`limit` must be a positive integer");
    q.paged = true;
    q.limit = std::min(it->get<uint64_t>(), kMostPerPage);
  }
  if (auto it = params.find("cursor"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error(std::string(kBadCursor));
    // "<created_at>.<id>": the last record the previous page held.
    const auto& c = it->get_ref<const std::string&>();
    auto dot = c.find('.');
    uint64_t at = 0;
    if (dot == std::string::npos || dot == 0 || dot > 20 || dot + 1 == c.size() || c.size() > 256)
      return base::Error(std::string(kBadCursor));
    for (size_t i = 0; i < dot; ++i) {
      if (c[i] < '0' || c[i] > '9' || at > (UINT64_MAX - 9) / 10) return base::Error(std::string(kBadCursor));
      at = at * 10 + static_cast<uint64_t>(c[i] - '0');
    }
    q.paged = true;
    q.after.emplace(at, c.substr(dot + 1));
  }
  return q;
}

void hide_from_hub(SessionMeta& m) {
  m.extra_args.clear();
  m.instructions.reset();
  m.agent_home.reset();
}

base::Result<void> Manager::list_text(const Origin& origin, const ListQuery& q, std::string& out) {
  struct Pick {
    uint64_t at;
    uint64_t head;  // the id's first bytes, in their order: most ties end here, without a visit to the record
    const std::shared_ptr<Shared>* s;  // the table's own, while its lock is held
  };
  auto head_of = [](const std::string& id) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0);
    return v;
  };
  auto first = [](const Pick& a, const Pick& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.head != b.head) return a.head > b.head;
    return comes_before(a.at, (*a.s)->id, b.at, (*b.s)->id);
  };
  const size_t want = q.paged ? static_cast<size_t>(q.limit ? q.limit : kDefaultPage) : kWholeList;
  std::vector<std::shared_ptr<Shared>> chosen;
  bool more = false;
  size_t total = 0;
  {
    std::vector<Pick> picks;
    std::lock_guard lk(table_m_);
    picks.reserve(table_.size());
    for (auto& [id, h] : table_) {
      Shared& s = *h.shared;
      if (q.paged) {
        // The creation time, origin and visibility never change once a session
        // exists: read without the record's lock, which would count as a change.
        if (!can_see(origin, s.meta)) continue;
        if (q.after && !comes_before(q.after->first, q.after->second, s.meta.created_at, s.id)) continue;
        picks.push_back(Pick{s.meta.created_at, head_of(s.id), &h.shared});
      } else {
        std::lock_guard mk(s.meta_m.uncounted());
        if (can_see(origin, s.meta)) picks.push_back(Pick{s.meta.last_active_at, head_of(s.id), &h.shared});
      }
    }
    more = picks.size() > want;
    total = picks.size();
    if (more && !q.paged) {
      picks.clear();  // told so below, outside the table's lock
    } else if (more) {
      std::nth_element(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(want), picks.end(), first);
      picks.resize(want);
    }
    std::sort(picks.begin(), picks.end(), first);
    chosen.reserve(picks.size());
    for (const auto& p : picks) chosen.push_back(*p.s);
  }
  if (more && !q.paged) return list_capped(origin, total, out);
  const size_t start = out.size();
  out += q.paged ? "{\"sessions\":[" : "[";
  std::optional<std::pair<uint64_t, std::string>> last;
  for (const auto& s : chosen) {
    SessionMeta m = s->snapshot();
    if (!origin.is_local()) hide_from_hub(m);
    const size_t at = out.size();
    if (last) out.push_back(',');
    if (auto r = m.write_compact(out); !r) {
      out.resize(start);
      return r;
    }
    if (last && out.size() - start > kReplyBytes) {
      out.resize(at);
      if (!q.paged) {
        out.resize(start);
        return list_capped(origin, total, out);
      }
      more = true;
      break;
    }
    last.emplace(m.created_at, m.id);
  }
  out.push_back(']');
  if (!q.paged) return base::ok();
  out += ",\"next\":";
  if (more && last)
    base::json::write_string(out, fmt::format("{}.{}", last->first, last->second));
  else
    out += "null";
  out.push_back('}');
  return base::ok();
}

// More records than one unpaged reply holds: the first page of the paged
// form, saying so, so that no caller takes a part for the whole.
base::Result<void> Manager::list_capped(const Origin& origin, size_t total, std::string& out) {
  ListQuery page;
  page.paged = true;
  page.limit = kWholeList;
  if (auto r = list_text(origin, page, out); !r) return r;
  out.pop_back();  // the object's '}'
  out += fmt::format(",\"truncated\":true,\"total\":{}}}", total);
  return base::ok();
}

}  // namespace runner::session
