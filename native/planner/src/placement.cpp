// Address assignment inside one memory space: slots with lifetimes, and the choice of
// the values kept in on-chip memory.

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "norvik/planner/planner.h"
#include "norvik/utils/error.h"

namespace norvik::planner {

bool IsOcmScheme(int32_t value) { return value >= -1 && value <= 3; }

namespace {

struct Live {
  uint64_t begin, end;
  int64_t last;
  bool moved = false;  // placed elsewhere than before the change (OcmPlacement)
};

// The lowest offset aligned to `align` where `bytes` fit between the live slots (by begin).
uint64_t FirstFit(const std::vector<Live>& live, uint64_t bytes, uint64_t align) {
  uint64_t at = 0;
  for (const Live& l : live) {
    if (at + bytes <= l.begin) break;
    at = std::max(at, AlignUp(l.end, align));
  }
  return at;
}

// Whether the slot took room (is not empty).
bool Take(std::vector<Live>& live, const Live& slot) {
  if (slot.end == slot.begin) return false;
  auto pos = std::lower_bound(live.begin(), live.end(), slot.begin,
                              [](const Live& l, uint64_t b) { return l.begin < b; });
  live.insert(pos, slot);
  return true;
}

// Indexes 0..n-1 in the order `less` gives. Callers list their items mostly in that order
// already (ids and positions grow together): a list in order is kept without sorting.
template <typename Less>
std::vector<size_t> SortedOrder(size_t n, Less&& less) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);
  return order;
}

}  // namespace

uint64_t PlaceSlots(std::vector<Slot>& slots, const SlotRules& rules) {
  const uint64_t align = rules.align;
  const std::vector<size_t> order = SortedOrder(slots.size(), [&](size_t a, size_t b) {
    return slots[a].first != slots[b].first ? slots[a].first < slots[b].first : slots[a].key < slots[b].key;
  });
  std::vector<Live> live;  // by begin
  uint64_t extent = 0;
  for (size_t i : order) {
    Slot& s = slots[i];
    uint64_t at = 0;
    if (rules.share) {
      live.erase(std::remove_if(live.begin(), live.end(), [&](const Live& l) { return l.last < s.first; }), live.end());
      switch (rules.fit) {
        case Fit::kLowest: at = FirstFit(live, s.bytes, align); break;
        case Fit::kBelowTop:
          at = FirstFit(live, s.bytes, align);
          if (at + s.bytes > extent) at = AlignUp(extent, align);  // the room above the live slots is too small
          break;
      }
      Take(live, Live{at, at + s.bytes, s.last});
    } else {
      at = AlignUp(extent, align);
    }
    if (at > std::numeric_limits<uint64_t>::max() - s.bytes)
      throw Error(fmt::format("{}: the memory plan overflows", rules.where));
    s.offset = at;
    extent = std::max(extent, at + s.bytes);
  }
  return extent;
}

namespace {

// Maximum over positions 0..n-1; lists the positions whose value reaches a bound.
template <typename T>
class MaxTree {
 public:
  MaxTree(size_t n, T floor) : floor_(floor) {
    while (size_ < n) size_ *= 2;
    v_.assign(2 * size_, floor);
  }
  void set(size_t i, T x) {
    i += size_;
    v_[i] = x;
    for (i /= 2; i > 0; i /= 2) v_[i] = std::max(v_[2 * i], v_[2 * i + 1]);
  }
  T max() const { return v_[1]; }
  // Calls f(i) for each position i < end with a value of at least `bound`, in order.
  template <typename F>
  void each(size_t end, T bound, F&& f) const {
    each(1, 0, size_, end, bound, f);
  }

 private:
  template <typename F>
  void each(size_t node, size_t lo, size_t hi, size_t end, T bound, F& f) const {
    if (lo >= end || v_[node] < bound || v_[node] == floor_) return;
    if (hi - lo == 1) return f(lo);
    const size_t mid = (lo + hi) / 2;
    each(2 * node, lo, mid, end, bound, f);
    each(2 * node + 1, mid, hi, end, bound, f);
  }
  size_t size_ = 1;
  T floor_;
  std::vector<T> v_;
};

// Amounts added over ranges of cells, with the maximum over a range.
class AddMaxTree {
 public:
  explicit AddMaxTree(size_t n) {
    while (size_ < n) size_ *= 2;
    max_.assign(2 * size_, 0);
    add_.assign(2 * size_, 0);
  }
  void add(size_t l, size_t r, uint64_t x) { add(1, 0, size_, l, r, x); }
  uint64_t max(size_t l, size_t r) const { return max(1, 0, size_, l, r); }

 private:
  void add(size_t node, size_t lo, size_t hi, size_t l, size_t r, uint64_t x) {
    if (r <= lo || hi <= l) return;
    if (l <= lo && hi <= r) {
      add_[node] += x;
      max_[node] += x;
      return;
    }
    const size_t mid = (lo + hi) / 2;
    add(2 * node, lo, mid, l, r, x);
    add(2 * node + 1, mid, hi, l, r, x);
    max_[node] = add_[node] + std::max(max_[2 * node], max_[2 * node + 1]);
  }
  uint64_t max(size_t node, size_t lo, size_t hi, size_t l, size_t r) const {
    if (r <= lo || hi <= l) return 0;
    if (l <= lo && hi <= r) return max_[node];
    const size_t mid = (lo + hi) / 2;
    return add_[node] + std::max(max(2 * node, lo, mid, l, r), max(2 * node + 1, mid, hi, l, r));
  }
  size_t size_ = 1;
  std::vector<uint64_t> max_, add_;
};

// A set of positions 0..n-1 as bits, with a summary bit per word of them: the next member
// after a position is found by scanning words, without tree nodes to allocate or follow.
class PositionSet {
 public:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  explicit PositionSet(size_t n) : words_((n + 63) / 64, 0), summary_((words_.size() + 63) / 64, 0) {}
  void insert(size_t i) {
    words_[i / 64] |= bit(i);
    summary_[i / 4096] |= bit(i / 64);
  }
  void erase(size_t i) {
    words_[i / 64] &= ~bit(i);
    if (words_[i / 64] == 0) summary_[i / 4096] &= ~bit(i / 64);
  }
  // The smallest member above i, or kNone.
  size_t next(size_t i) const {
    size_t w = (i + 1) / 64;
    if (w >= words_.size()) return kNone;
    if (uint64_t m = words_[w] & (~uint64_t{0} << ((i + 1) % 64))) return w * 64 + __builtin_ctzll(m);
    ++w;  // the first word above with a member, by the summary
    for (size_t s = w / 64; s < summary_.size(); ++s) {
      uint64_t m = summary_[s];
      if (s == w / 64) m &= ~uint64_t{0} << (w % 64);
      if (m != 0) {
        size_t k = s * 64 + __builtin_ctzll(m);
        return k * 64 + __builtin_ctzll(words_[k]);
      }
    }
    return kNone;
  }

 private:
  static uint64_t bit(size_t i) { return uint64_t{1} << (i % 64); }
  std::vector<uint64_t> words_, summary_;
};

// Candidate indexes in the order PlaceSlots places them: (first, v_id).
std::vector<size_t> ProductionOrder(const std::vector<OcmCandidate>& c) {
  return SortedOrder(c.size(), [&](size_t a, size_t b) {
    return c[a].first != c[b].first ? c[a].first < c[b].first : c[a].v_id < c[b].v_id;
  });
}

// The shared placement (PlaceSlots) of a set of candidates, kept as candidates join and
// leave. The placement goes in order of rank (first, v_id): a change at one rank leaves the
// earlier ranks where they are, and the later ones are placed again only until the slots
// alive there sit where they sat before; from that rank on both sweeps agree.
class OcmPlacement {
 public:
  OcmPlacement(const std::vector<OcmCandidate>& c, uint64_t align)
      : c_(c),
        align_(align),
        by_rank_(ProductionOrder(c)),
        rank_(c.size()),
        offset_(c.size(), 0),
        last_(c.size(), std::numeric_limits<int64_t>::min()),
        end_(c.size(), 0),
        chosen_(c.size()) {
    for (size_t r = 0; r < by_rank_.size(); ++r) rank_[by_rank_[r]] = r;
  }

  // The extent of the placement.
  uint64_t extent() const { return end_.max(); }
  uint64_t add(size_t i) { return change(i, true); }
  uint64_t remove(size_t i) { return change(i, false); }

  // Calls f(candidate) for each chosen candidate of rank up to i's that is alive when i is produced.
  template <typename F>
  void eachAliveAt(size_t i, F&& f) const {
    last_.each(rank_[i] + 1, c_[i].first, [&](size_t r) { f(by_rank_[r]); });
  }

 private:
  uint64_t change(size_t x, bool join) {
    const size_t rx = rank_[x];
    std::vector<Live> live;
    last_.each(rx, c_[x].first, [&](size_t r) {
      const size_t k = by_rank_[r];
      live.push_back(Live{offset_[k], offset_[k] + c_[k].bytes, c_[k].last});
    });
    std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.begin < b.begin; });
    size_t moved = 0;
    if (join) {
      offset_[x] = FirstFit(live, c_[x].bytes, align_);
      moved += Take(live, Live{offset_[x], offset_[x] + c_[x].bytes, c_[x].last, true});
      last_.set(rx, c_[x].last);
      end_.set(rx, offset_[x] + c_[x].bytes);
      chosen_.insert(rx);
    } else {
      last_.set(rx, std::numeric_limits<int64_t>::min());
      end_.set(rx, 0);
      chosen_.erase(rx);
    }
    for (size_t r = chosen_.next(rx); r != PositionSet::kNone; r = chosen_.next(r)) {
      const size_t k = by_rank_[r];
      const int64_t first = c_[k].first;
      live.erase(std::remove_if(live.begin(), live.end(),
                                [&](const Live& l) {
                                  if (l.last >= first) return false;
                                  moved -= l.moved;
                                  return true;
                                }),
                 live.end());
      if (moved == 0 && c_[x].last < first) break;
      const uint64_t at = FirstFit(live, c_[k].bytes, align_);
      const bool shifted = at != offset_[k];
      moved += Take(live, Live{at, at + c_[k].bytes, c_[k].last, shifted}) && shifted;
      if (shifted) {
        offset_[k] = at;
        end_.set(r, at + c_[k].bytes);
      }
    }
    return extent();
  }

  const std::vector<OcmCandidate>& c_;
  uint64_t align_;
  std::vector<size_t> by_rank_;  // candidates in order of placement
  std::vector<size_t> rank_;     // by candidate
  std::vector<uint64_t> offset_;  // by candidate, while chosen
  MaxTree<int64_t> last_;        // by rank: the last reader of a chosen candidate
  MaxTree<uint64_t> end_;        // by rank: the end of a chosen candidate's slot
  PositionSet chosen_;           // ranks
};

class OcmChooser {
 public:
  OcmChooser(const std::vector<OcmCandidate>& c, uint64_t capacity, uint64_t align)
      : c_(c), capacity_(capacity), align_(align) {}

  // Greedy over the whole network by score.
  std::vector<size_t> globalScore() const {
    std::vector<size_t> order = indexes();
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return c_[a].score != c_[b].score ? c_[a].score > c_[b].score : c_[a].v_id < c_[b].v_id;
    });
    OcmPlacement placement(c_, align_);
    std::vector<size_t> chosen;
    for (size_t i : order) {
      if (placement.add(i) <= capacity_)
        chosen.push_back(i);
      else
        placement.remove(i);
    }
    return chosen;
  }

  // Step by step: the values produced by one operation form a 0/1 knapsack over the room
  // left free during their lifetimes by what earlier steps kept.
  std::vector<size_t> localDp() const {
    const std::vector<size_t> order = ProductionOrder(c_);
    // The room kept on chip over time: cells between the points where a lifetime starts or ends.
    std::vector<int64_t> points;
    for (const OcmCandidate& x : c_) {
      points.push_back(x.first);
      points.push_back(x.last + 1);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    auto cell = [&](int64_t t) {
      return static_cast<size_t>(std::lower_bound(points.begin(), points.end(), t) - points.begin());
    };
    AddMaxTree kept(points.size());
    OcmPlacement placement(c_, align_);
    const uint64_t unit = std::max<uint64_t>(align_, capacity_ / 4096 + 1);
    std::vector<size_t> chosen;
    for (size_t s = 0; s < order.size();) {
      size_t e = s;
      int64_t until = c_[order[s]].first;
      while (e < order.size() && c_[order[e]].first == c_[order[s]].first) until = std::max(until, c_[order[e++]].last);
      const uint64_t used = kept.max(cell(c_[order[s]].first), cell(until + 1));
      const size_t room = used >= capacity_ ? 0 : static_cast<size_t>((capacity_ - used) / unit);
      const size_t n = e - s;
      // best[k][w]: the best score of the first k items within w units.
      std::vector<std::vector<uint64_t>> best(n + 1, std::vector<uint64_t>(room + 1, 0));
      for (size_t k = 1; k <= n; ++k) {
        const OcmCandidate& item = c_[order[s + k - 1]];
        uint64_t w = AlignUp(item.bytes, align_) / unit + (AlignUp(item.bytes, align_) % unit != 0);
        for (size_t r = 0; r <= room; ++r) {
          best[k][r] = best[k - 1][r];
          if (w <= r) best[k][r] = std::max(best[k][r], best[k - 1][r - w] + item.score);
        }
      }
      std::vector<size_t> picked;
      for (size_t k = n, r = room; k > 0; --k) {
        if (best[k][r] == best[k - 1][r]) continue;
        const OcmCandidate& item = c_[order[s + k - 1]];
        r -= AlignUp(item.bytes, align_) / unit + (AlignUp(item.bytes, align_) % unit != 0);
        picked.push_back(order[s + k - 1]);
      }
      std::sort(picked.begin(), picked.end(), [&](size_t a, size_t b) { return c_[a].score > c_[b].score; });
      for (size_t i : picked) {
        if (placement.add(i) <= capacity_) {
          chosen.push_back(i);
          kept.add(cell(c_[i].first), cell(c_[i].last + 1), AlignUp(c_[i].bytes, align_));
        } else {
          placement.remove(i);
        }
      }
      s = e;
    }
    return chosen;
  }

  // In order of production every value comes on chip; when they no longer fit, the value
  // of lowest score among those alive with the newcomer leaves.
  std::vector<size_t> evictByScore() const {
    const std::vector<size_t> order = ProductionOrder(c_);
    OcmPlacement placement(c_, align_);
    std::vector<char> chosen(c_.size(), 0);
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    for (size_t i : order) {
      chosen[i] = 1;
      std::vector<size_t> left;
      for (uint64_t extent = placement.add(i); extent > capacity_;) {
        // Everything chosen so far was produced no later than i: alive with i is alive at its production.
        size_t worst = kNone;
        placement.eachAliveAt(i, [&](size_t x) {
          if (worst == kNone || c_[x].score < c_[worst].score ||
              (c_[x].score == c_[worst].score && c_[x].v_id > c_[worst].v_id))
            worst = x;
        });
        if (worst == kNone) {
          // The newcomer left too, and what the first fit moved still does not fit: take back
          // the set from before the newcomer, which did.
          for (size_t x : left)
            if (x != i) chosen[x] = 1, placement.add(x);
          break;
        }
        chosen[worst] = 0;
        left.push_back(worst);
        extent = placement.remove(worst);
      }
    }
    std::vector<size_t> out;
    for (size_t i = 0; i < c_.size(); ++i)
      if (chosen[i]) out.push_back(i);
    return out;
  }

  uint64_t score(const std::vector<size_t>& set) const {
    uint64_t s = 0;
    for (size_t i : set) s += c_[i].score;
    return s;
  }

 private:
  std::vector<size_t> indexes() const {
    std::vector<size_t> out(c_.size());
    std::iota(out.begin(), out.end(), size_t{0});
    return out;
  }
  const std::vector<OcmCandidate>& c_;
  uint64_t capacity_;
  uint64_t align_;
};

}  // namespace

std::vector<int64_t> ChooseOcm(const std::vector<OcmCandidate>& candidates, uint64_t capacity, uint64_t align,
                               OcmScheme scheme, uint64_t* score) {
  OcmChooser chooser(candidates, capacity, align);
  std::vector<size_t> set;
  switch (scheme) {
    case OcmScheme::OPTION1: set = chooser.globalScore(); break;
    case OcmScheme::OPTION2: set = chooser.localDp(); break;
    case OcmScheme::OPTION3: set = chooser.evictByScore(); break;
    default: break;
  }
  *score = chooser.score(set);
  std::vector<int64_t> ids;
  for (size_t i : set) ids.push_back(candidates[i].v_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace norvik::planner
