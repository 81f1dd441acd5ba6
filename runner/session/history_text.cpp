#include "runner/session/history_text.h"

#include <algorithm>
#include <cstring>

namespace runner::session {

void HistoryText::reset() {
  // The text itself may be being written: the next save makes it anew.
  seqs_.clear();
  ends_.clear();
  dirty_ = std::numeric_limits<uint64_t>::max();
}

const std::string& HistoryText::text(const std::deque<protocol::EventEnvelope>& h) {
  // Nothing dropped, added, renumbered or changed since the last text: it
  // stands, without a walk through the whole history (pages of one listing
  // each ask for it).
  if (!h.empty() && dirty_ == std::numeric_limits<uint64_t>::max() && seqs_.size() == h.size() &&
      ends_.size() == h.size() && seqs_.front() == h.front().seq && seqs_.back() == h.back().seq)
    return text_;
  // The run of the last text's envelopes still held and unchanged: from the one
  // numbered like the history's first, for as long as the numbers go on matching.
  size_t j = 0, keep = 0;
  if (!h.empty() && !seqs_.empty()) {
    j = static_cast<size_t>(std::lower_bound(seqs_.begin(), seqs_.end(), h.front().seq) - seqs_.begin());
    while (j + keep < seqs_.size() && keep < h.size() && seqs_[j + keep] == h[keep].seq &&
           seqs_[j + keep] < dirty_)
      ++keep;
  }
  dirty_ = std::numeric_limits<uint64_t>::max();
  size_t tail = text_.size();  // what the rest may take: a whole text when nothing is kept
  if (keep == 0) {
    text_.clear();
    seqs_.clear();
    ends_.clear();
  } else {
    // Keep '[' and envelopes j .. j+keep-1, moved to the front.
    size_t from = j == 0 ? 1 : ends_[j - 1] + 1;  // past the '[' or the comma before envelope j
    size_t to = ends_[j + keep - 1];
    size_t shift = from - 1;
    if (shift) std::memmove(text_.data() + 1, text_.data() + from, to - from);
    text_.resize(to - shift);
    for (size_t i = 0; i < keep; ++i) ends_[i] = ends_[j + i] - shift;
    ends_.resize(keep);
    seqs_.erase(seqs_.begin(), seqs_.begin() + static_cast<std::ptrdiff_t>(j));
    seqs_.resize(keep);
    tail = (h.size() - keep) * (text_.size() / keep + 1);
  }
  // Room in one go rather than a doubling (and a copy) at a time. Not through
  // reserve(), which doubles a string's capacity at the least.
  size_t need = text_.size() + tail + tail / 8 + 4096;
  if (need > text_.capacity()) {
    std::string room;
    room.reserve(need + need / 8);
    room.append(text_);
    text_.swap(room);
  }
  protocol::write_history_from(h, keep, text_, &ends_);
  // The numbers, for the next save to match. A history whose numbers do not
  // rise all along (read from an edited file) records none: once the first of
  // two equal numbers is gone, the other would pass for it.
  for (size_t i = keep; i < h.size(); ++i) {
    if (i > 0 && h[i].seq <= h[i - 1].seq) {
      seqs_.clear();
      ends_.clear();
      break;
    }
    seqs_.push_back(h[i].seq);
  }
  // Kept between saves: not the doublings of a first save, nor the room of a
  // history that shrank.
  if (text_.capacity() > text_.size() + text_.size() / 4 + 4096) text_.shrink_to_fit();
  return text_;
}

bool HistoryText::slice(size_t first, size_t last, std::string& out) const {
  if (first > last || last > ends_.size() || (last > 0 && ends_.size() != seqs_.size())) return false;
  size_t from = 0, size = 0;
  if (first < last) {
    from = first == 0 ? 1 : ends_[first - 1] + 1;  // past the '[' or the comma before envelope `first`
    size = ends_[last - 1] - from;
  }
  // Room for the brackets and for what a reply puts around the page, so the
  // page is copied once on its way out.
  out.reserve(out.size() + size + kWrapRoom);
  out.push_back('[');
  if (size) out.append(text_, from, size);
  out.push_back(']');
  return true;
}

size_t HistoryText::bytes_kept() const {
  return text_.capacity() + (seqs_.capacity() + ends_.capacity()) * sizeof(uint64_t);
}

}  // namespace runner::session
