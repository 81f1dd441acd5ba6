// The event renderer: what each event writes to standard output and standard error.
#include "runner/cli/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "runner/brand/brand.h"

#include "runner/cli/tests/capture.h"

namespace {

using namespace runner::cli;
using runner::protocol::AgentEvent;
using runner::protocol::EventEnvelope;
using nlohmann::json;
using E = AgentEvent;

// Wraps each event in an envelope with fixed session "s1", sequence 1 and timestamp 2, so expected
// texts can name the session. User messages stay hidden unless a test asks for them.
struct Capture : runner::cli::testing::Capture {
  void render(AgentEvent ev, bool users = false) { r.render(EventEnvelope{"s1", 1, 2, std::move(ev)}, users); }
};

// A request for permission that is still open when `decided_by` is empty, and already settled when
// it names who decided. The renderer prints the open one alone, since a settled one needs no
// answer.
E::PermissionRequest permission(std::optional<std::string> decided_by) {
  E::PermissionRequest p;
  p.request_id = "r7";
  p.tool = "Bash";
  p.title = "run ls";
  p.input = json{{"command", "ls"}};
  p.options = {"allow", "deny"};
  p.decided_by = std::move(decided_by);
  return p;
}

// Each case gets a fresh renderer, so each event is seen at the start of a line and no state
// carries over. Both streams are compared in full, which also proves that quiet events write
// nothing to either.
TEST(Renderer, OneEventAtLineStart) {
  E::ToolEnd failed;
  failed.ok = false;
  // Only the first line of a failed tool's output is shown, cut at 120 characters: 300 go in, 120
  // come out, and "second" is dropped.
  failed.output = std::string(300, 'o') + "\nsecond";
  // `ok` is left at its default, which the expected line shows to count as failed. The carriage
  // return before the newline must go too, or a terminal would jump back to the start of the line.
  E::ToolEnd crlf;
  crlf.output = "bad thing\r\nmore";
  E::ToolEnd fine;
  fine.ok = true;
  fine.output = "fine";
  E::TurnEnded aborted{"t", "aborted"};
  E::TurnEnded failed_turn{"t", "failed", std::string("boom")};
  // 125999 milliseconds print as 125 seconds: the rest is cut off, not rounded. The same silence
  // without the stalled flag prints nothing.
  E::Heartbeat stalled{"t", 1, 125999, true};
  E::Heartbeat quiet{"t", 1, 125999, false};
  E::QuestionRequest q;
  q.questions.resize(2);
  q.questions[0].prompt = "first?";
  q.questions[1].prompt = "second?";

  struct Case {
    const char* name;
    AgentEvent ev;
    std::string out, err;
  } cases[] = {
      {"queued", E::Queued{"t", 2}, "", "[queued, position 2]\n"},
      {"leading newlines", E::TextDelta{"\n\nword"}, "word", ""},
      {"only newlines", E::TextDelta{"\n\n"}, "", ""},
      {"tool start", E::ToolStart{"c", "Bash", json{{"command", "ls -la"}}}, "", "⏺ Bash ls -la\n"},
      {"tool failed", failed, "", "  ✗ " + std::string(120, 'o') + "\n"},
      {"tool failed crlf", crlf, "", "  ✗ bad thing\n"},
      {"tool ok", fine, "", ""},
      {"aborted", aborted, "", "[aborted]\n"},
      {"failed with error", failed_turn, "", "[failed: boom]\n"},
      {"completed", E::TurnEnded{"t", "completed"}, "", ""},
      {"permission asked",
       permission(std::nullopt),
       "",
       // The command that runs this program as printed (this test's own path off PATH).
       "[permission] Bash: run ls (" + runner::brand::command() + " approve s1 r7 allow|deny)\n"},
      {"permission decided", permission("policy"), "", ""},
      {"resolved by client", E::PermissionResolved{"r", "allow", "client"}, "", ""},
      {"resolved elsewhere", E::PermissionResolved{"r", "deny", "hub"}, "", "[permission deny by hub]\n"},
      {"questions", q, "", "[question] first?\n[question] second?\n"},
      {"question by client", E::QuestionResolved{"r", json(), "client"}, "", ""},
      {"question elsewhere", E::QuestionResolved{"r", json(), "hub"}, "", "[question hub]\n"},
      {"stalled", stalled, "", "[no output for 125s]\n"},
      {"not stalled", quiet, "", ""},
      {"retrying", E::Retrying{"rate limited"}, "", "[retrying] rate limited\n"},
      {"steered", E::Steered{"t", "u"}, "", "[steered into the running turn]\n"},
      {"error", E::Error{"it broke"}, "", "[error] it broke\n"},
      {"status", E::Status{"idle"}, "", ""},
      {"turn started", E::TurnStarted{"t"}, "", ""},
      {"user message hidden", E::UserMessage{"t", "hi"}, "", ""},
  };
  // The name is attached to both checks, as the line number of a failure is the same for all rows.
  for (auto& c : cases) {
    Capture cap;
    cap.render(c.ev);
    EXPECT_EQ(cap.out(), c.out) << c.name;
    EXPECT_EQ(cap.err(), c.err) << c.name;
  }
}

// Text and status lines go to different streams but often share a screen. The renderer remembers
// whether text stopped mid-line and, if so, ends that line on standard output before a status line
// or the end of the turn.
TEST(Renderer, HalfLinesAreEndedBeforeStatusLines) {
  Capture cap;
  cap.render(E::TextDelta{"abc"});
  EXPECT_FALSE(cap.r.at_line_start);
  cap.render(E::ToolStart{"c", "Read", json{{"file_path", "/f"}}});
  EXPECT_EQ(cap.out(), "abc\n");
  EXPECT_EQ(cap.err(), "⏺ Read /f\n");
  EXPECT_TRUE(cap.r.at_line_start);

  Capture mid;
  mid.render(E::TextDelta{"x"});
  mid.render(E::TextDelta{"\n\nword"});  // in the middle of a line newlines stay
  mid.render(E::TurnEnded{"t", "completed"});
  EXPECT_EQ(mid.out(), "x\n\nword\n");
  EXPECT_EQ(mid.err(), "");

  // Text that already ended its line gets no second newline when the turn ends.
  Capture ended;
  ended.render(E::TextDelta{"done\n"});
  ended.render(E::TurnEnded{"t", "completed"});
  EXPECT_EQ(ended.out(), "done\n");
}

// The prefix is written once per line and not per piece: "one " and "two\n" share one. "three" is
// ended before the error goes out, and the user message is trimmed and set off by an empty line,
// which explains the two newlines in a row.
TEST(Renderer, SessionPrefixAndUserMessages) {
  Capture cap;
  cap.r.show_session = true;
  cap.render(E::TextDelta{"one "});
  cap.render(E::TextDelta{"two\n"});
  cap.render(E::TextDelta{"three"});
  cap.render(E::Error{"bad"});
  cap.render(E::UserMessage{"t", "  hello \n"}, true);
  EXPECT_EQ(cap.out(), "[s1] one two\n[s1] three\n\n[s1] › hello\n");
  EXPECT_EQ(cap.err(), "[s1] [error] bad\n");
}

// In JSON mode the tool line moves to standard output too, so one stream carries everything. Each
// envelope is a full line, so the renderer is back at a line start after each event.
TEST(Renderer, JsonModePrintsEnvelopes) {
  Capture cap;
  cap.r.json = true;
  cap.render(E::TextDelta{"abc"});
  cap.render(E::ToolStart{"c", "Bash", json{{"command", "ls"}}});
  EXPECT_TRUE(cap.r.at_line_start);
  std::string out = cap.out();
  EXPECT_EQ(cap.err(), "");
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto first = json::parse(out.substr(0, nl));
  EXPECT_EQ(first["session_id"], "s1");
  EXPECT_EQ(first["event"]["kind"], "text_delta");
  EXPECT_EQ(first["event"]["text"], "abc");
  // Checked on the raw text because parsing loses the key order. The 14 characters are the opening
  // brace, the quoted key and the colon.
  EXPECT_EQ(out.substr(0, 14), R"({"session_id":)");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// The reset code comes before the newline, so the dim style does not run into the next line.
TEST(Renderer, DimmedStatusLinesOnATerminal) {
  Capture cap;
  cap.r.dim_status = true;
  cap.render(E::Retrying{"x"});
  EXPECT_EQ(cap.err(), "\x1b[2m[retrying] x\x1b[0m\n");
}

// Standard output buffered as it is into a file or a pipe, standard error
// unbuffered, both into one pipe (`2>&1`): what a reader finds there while
// the command still runs, and in which order, with nothing closed or flushed
// by the test.
TEST(Renderer, AReaderOfOnePipeGetsEachLineInOrderAsItIsWritten) {
  E::PermissionRequest asked = permission(std::nullopt);
  struct Case {
    // The cases cover two reasons to flush. In the first `flush_each` is off, so text must leave
    // the buffer because a status line is about to follow on the other stream. In the last nothing
    // goes to standard error, and just `flush_each` pushes the line out.
    const char* what;
    bool json, flush_each;
    std::vector<std::pair<AgentEvent, bool>> events;  // event, show user messages
    std::string want;
  } cases[] = {
      {"a replay: the prompt, then the tool it led to", false, false,
       {{E::UserMessage{"t", "fix it"}, true}, {E::ToolStart{"c", "Bash", json{{"command", "ls"}}}, true}},
       "\n› fix it\n⏺ Bash ls\n"},
      {"live text, then a status line", false, true,
       {{E::TextDelta{"half", std::nullopt}, false}, {E::Retrying{"x"}, false}},
       "half\n[retrying] x\n"},
      {"a JSON line waiting for its answer", true, true, {{asked, false}},
       runner::protocol::serialize_event_envelope(EventEnvelope{"s1", 1, 2, asked}) + "\n"},
  };
  for (const auto& c : cases) {
    int fds[2];
    // Non-blocking so that reading an empty pipe returns an error and ends the loop below. The
    // write ends are still open at that point, so there would be no end of file and a blocking
    // read would hang.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // Each stream gets its own duplicate of the write end, because `fclose` closes the descriptor
    // it holds and two streams on one would close it twice.
    std::FILE* out = ::fdopen(::dup(fds[1]), "w");
    std::FILE* err = ::fdopen(::dup(fds[1]), "w");
    ::close(fds[1]);
    // Must come before the first write to the stream. The 64 KiB buffer is far larger than the
    // texts here, so output reaches the pipe by an explicit flush and not because the buffer
    // filled up.
    std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
    std::setvbuf(err, nullptr, _IONBF, 0);
    Renderer r;
    r.out = out;
    r.err = err;
    r.dim_status = false;
    r.json = c.json;
    r.flush_each = c.flush_each;
    for (const auto& [ev, users] : c.events) r.render(EventEnvelope{"s1", 1, 2, ev}, users);
    std::string got;
    char buf[4096];
    // Reads while both streams are open; closing them first would flush what the renderer had left
    // behind and hide a missing flush.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, c.want) << c.what;
    std::fclose(out);
    std::fclose(err);
    ::close(fds[0]);
  }
}

}  // namespace
