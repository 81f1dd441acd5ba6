/*
 * Finds stored messages of one workspace by text or sender name, newest first, optionally inside
 * one conversation. A query picks one of four fixed SQL texts by its length and by whether a
 * conversation is given; the texts number their parameters differently, so the binding order
 * follows the choice. Each row then becomes a hit with a shortened title and snippet. Messages
 * carry no workspace of their own, so the join to conversations supplies both that filter and the
 * title.
 */
#include "base/utf8.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/storage/damage.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::storage {
namespace {

// A meta_json that does not parse counts as absent (json_extract would fail
// the whole search on it): the title is then the stream id.
#define META "CASE WHEN json_valid(c.meta_json) THEN c.meta_json END"
// The argument is the table alias as a string literal, pasted in while compiling. COALESCE takes
// the first value that is not NULL, and only content has its empty string turned into NULL, so an
// empty $.title still wins over the names after it.
#define TITLE(t)                                                                                                    \
  "COALESCE(json_extract(" META ", '$.title'), json_extract(" META ", '$.agent.name'), "                            \
  "json_extract(" META ", '$.group.name'), json_extract(" META ", '$.peer.name'), "                                 \
  "NULLIF(json_extract(" META ", '$.content'), ''), " t ".conv_stream_id)"

constexpr const char* kLikeInConversation =
    "SELECT m.conv_stream_id, m.message_id, " TITLE("m") ", m.sender_name, m.plain_text, m.created_at FROM messages m "
    "JOIN conversations c ON c.conv_stream_id = m.conv_stream_id WHERE c.workspace_id = ?1 AND m.conv_stream_id = ?2 "
    "AND (m.plain_text LIKE ?3 ESCAPE '\\' OR m.sender_name LIKE ?3 ESCAPE '\\') ORDER BY m.created_at DESC LIMIT ?4";
constexpr const char* kLike =
    "SELECT m.conv_stream_id, m.message_id, " TITLE("m") ", m.sender_name, m.plain_text, m.created_at FROM messages m "
    "JOIN conversations c ON c.conv_stream_id = m.conv_stream_id WHERE c.workspace_id = ?1 AND (m.plain_text LIKE ?2 "
    "ESCAPE '\\' OR m.sender_name LIKE ?2 ESCAPE '\\') ORDER BY m.created_at DESC LIMIT ?3";
constexpr const char* kMatchInConversation =
    "SELECT f.conv_stream_id, f.message_id, " TITLE("f") ", f.sender_name, f.plain_text, f.created_at FROM "
    "messages_fts f JOIN conversations c ON c.conv_stream_id = f.conv_stream_id WHERE messages_fts MATCH ?1 AND "
    "c.workspace_id = ?2 AND f.conv_stream_id = ?3 ORDER BY f.created_at DESC LIMIT ?4";
constexpr const char* kMatch =
    "SELECT f.conv_stream_id, f.message_id, " TITLE("f") ", f.sender_name, f.plain_text, f.created_at FROM "
    "messages_fts f JOIN conversations c ON c.conv_stream_id = f.conv_stream_id WHERE messages_fts MATCH ?1 AND "
    "c.workspace_id = ?2 ORDER BY f.created_at DESC LIMIT ?3";

#undef TITLE
#undef META

}  // namespace

// Makes LIKE wildcards literal for the ESCAPE clause in the SQL texts: "5%_a" becomes "5\%\_a".
// The backslash is escaped too, or it would swallow the character after it.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Quoting makes FTS5 read the query as one phrase, so words like OR and signs like * are not
// operators. Inner quotes are doubled: a"b becomes "a""b".
std::string fts_phrase(std::string_view query) {
  std::string out = "\"";
  for (char ch : query) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

LocalSearchHit search_hit_from_row(const Statement& st) {
  LocalSearchHit h;
  h.conv_stream_id = st.text(0);
  h.message_id = st.text(1);
  std::string title = st.text(2);
  auto nl = title.find('\n');
  if (nl != std::string::npos) {
    // Keeps the first line only, without a Windows line end: in "Plan\r\nnotes" the newline is at
    // 5 and the cut at 4. A title that begins with a newline becomes empty.
    size_t cut = nl > 0 && title[nl - 1] == '\r' ? nl - 1 : nl;
    title.resize(cut);
  }
  h.conversation_title = std::string(base::utf8::truncate_chars(title, 80));
  h.sender_name = st.text(3);
  h.snippet = std::string(base::utf8::truncate_chars(st.text(4), 160));
  h.created_at = st.i64(5);
  return h;
}

std::vector<LocalSearchHit> search_local(Connection& c, const LocalSearchQuery& q) {
  // The trigram index holds runs of three characters and cannot match a shorter query, so one or
  // two characters scan with LIKE instead.
  const bool like = q.query_chars < 3;
  const char* sql = like ? (q.conv_stream_id ? kLikeInConversation : kLike)
                         : (q.conv_stream_id ? kMatchInConversation : kMatch);
  auto st = c.cached(sql);
  auto limit = static_cast<int64_t>(std::clamp<size_t>(q.limit, 1, 100));
  if (like) {
    std::string pattern = "%" + escape_like(q.query) + "%";
    st.bind(1, q.workspace_id);
    // With a conversation the pattern is ?3 and the limit ?4; without one they move down to ?2 and
    // ?3.
    int i = 2;
    if (q.conv_stream_id) st.bind(i++, *q.conv_stream_id);
    st.bind(i++, pattern);
    st.bind(i, limit);
  } else {
    st.bind(1, fts_phrase(q.query)).bind(2, q.workspace_id);
    int i = 3;
    if (q.conv_stream_id) st.bind(i++, *q.conv_stream_id);
    st.bind(i, limit);
  }
  std::vector<LocalSearchHit> out;
  // A stored row that does not read back (text that is not UTF-8) is left out
  // instead of failing the search of its whole space.
  size_t skipped = 0;
  // Stepping stays outside the try, so a failure of the query itself still reaches the caller.
  // Skipped rows count toward the limit and are not replaced.
  while (st.step()) {
    try {
      out.push_back(search_hit_from_row(st));
    } catch (const SqlFailure&) {
      ++skipped;
    }
  }
  if (skipped) warn(kStoreTarget, "search skipped {} stored messages that do not read back", skipped);
  return out;
}

nlohmann::json to_value(const LocalSearchHit& h) {
  return nlohmann::json{{"conv_stream_id", h.conv_stream_id}, {"message_id", h.message_id},
                        {"conversation_title", h.conversation_title}, {"sender_name", h.sender_name},
                        {"snippet", h.snippet}, {"created_at", h.created_at}};
}

}  // namespace desktop_core::storage
