#include "runner/config/status.h"

#include <array>
#include <utility>

namespace runner::config {
namespace {

constexpr std::array<std::pair<SessionStatus, std::string_view>, 6> kSessionWords{{
    {SessionStatus::Starting, "starting"},
    {SessionStatus::Idle, "idle"},
    {SessionStatus::Running, "running"},
    {SessionStatus::Waiting, "waiting"},
    {SessionStatus::Suspended, "suspended"},
    {SessionStatus::Closed, "closed"},
}};

constexpr std::array<std::pair<TaskStatus, std::string_view>, 4> kTaskWords{{
    {TaskStatus::Running, "running"},
    {TaskStatus::Completed, "completed"},
    {TaskStatus::Failed, "failed"},
    {TaskStatus::Stopped, "stopped"},
}};

template <class E, std::size_t N>
std::optional<E> find_word(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view word) {
  for (const auto& entry : table)
    if (entry.second == word) return entry.first;
  return std::nullopt;
}

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& entry : table)
    if (entry.first == value) return entry.second;
  return table[0].second;
}

}  // namespace

std::optional<SessionStatus> parse_session_status(std::string_view word) { return find_word(kSessionWords, word); }
std::string_view status_word(SessionStatus s) { return word_of(kSessionWords, s); }
std::optional<TaskStatus> parse_task_status(std::string_view word) { return find_word(kTaskWords, word); }
std::string_view status_word(TaskStatus s) { return word_of(kTaskWords, s); }

}  // namespace runner::config
