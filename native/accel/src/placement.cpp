/*
 * Decides where values sit in one memory space and which values stay on chip. PlaceSlots gives
 * each slot a first-fit offset, optionally reusing room freed by slots whose lifetimes have ended.
 * OcmChooser builds a candidate set in one of three ways and tests every tentative set with
 * fits(), which runs PlaceSlots with sharing on. ChooseOcm runs the requested scheme and returns
 * the chosen ids, sorted, with their summed score.
 */
#include "placement.h"

#include <algorithm>
#include <numeric>

namespace norvik::accel::detail {

uint64_t PlaceSlots(std::vector<Slot>& slots, uint64_t align, bool share) {
  std::vector<size_t> order(slots.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Placing in (first, key) order makes offsets depend only on the slots, not on their order in
  // the vector.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return slots[a].first != slots[b].first ? slots[a].first < slots[b].first : slots[a].key < slots[b].key;
  });
  struct Live {
    uint64_t begin, end;
    int64_t last;
  };
  std::vector<Live> live;  // by begin
  uint64_t extent = 0;
  for (size_t i : order) {
    Slot& s = slots[i];
    uint64_t at = 0;
    if (share) {
      // A slot whose last reader runs at this slot's producer stays alive, so producer and reader
      // never share bytes.
      live.erase(std::remove_if(live.begin(), live.end(), [&](const Live& l) { return l.last < s.first; }), live.end());
      for (const Live& l : live) {
        // live is sorted by begin, so the first gap wide enough wins. With align 16, live [0,40)
        // and [64,100), and 20 bytes: 20 > 0 moves at to 48, then 68 > 64 moves it to 112.
        if (at + s.bytes <= l.begin) break;
        at = std::max(at, AlignUp(l.end, align));
      }
      // Zero-byte slots get an offset but are not kept live, since they occupy nothing.
      if (s.bytes > 0) {
        auto pos = std::lower_bound(live.begin(), live.end(), at, [](const Live& l, uint64_t b) { return l.begin < b; });
        live.insert(pos, Live{at, at + s.bytes, s.last});
      }
    } else {
      // Without sharing, each slot starts at the aligned end of everything placed so far.
      at = AlignUp(extent, align);
    }
    s.offset = at;
    // The extent is the highest end reached, which is not rounded up to align.
    extent = std::max(extent, at + s.bytes);
  }
  return extent;
}

namespace {

class OcmChooser {
 public:
  OcmChooser(const std::vector<OcmCandidate>& c, uint64_t capacity, uint64_t align)
      : c_(c), capacity_(capacity), align_(align) {}

  bool fits(const std::vector<size_t>& set) const {
    std::vector<Slot> slots;
    slots.reserve(set.size());
    for (size_t i : set) slots.push_back(Slot{c_[i].first, c_[i].last, c_[i].bytes, c_[i].v_id, 0});
    return PlaceSlots(slots, align_, true) <= capacity_;
  }

  // Greedy over the whole network by score.
  std::vector<size_t> globalScore() const {
    std::vector<size_t> order = indexes();
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return c_[a].score != c_[b].score ? c_[a].score > c_[b].score : c_[a].v_id < c_[b].v_id;
    });
    std::vector<size_t> chosen;
    for (size_t i : order) {
      chosen.push_back(i);
      // A candidate stays only if the whole set still fits, so a lower-scored candidate can take
      // room a larger one could not.
      if (!fits(chosen)) chosen.pop_back();
    }
    return chosen;
  }

  // Step by step: the values produced by one operation form a 0/1 knapsack over the room
  // left free during their lifetimes by what earlier steps kept.
  std::vector<size_t> localDp() const {
    std::vector<size_t> order = indexes();
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return c_[a].first != c_[b].first ? c_[a].first < c_[b].first : c_[a].v_id < c_[b].v_id;
    });
    // The unit is at least align and keeps the table under about 4096 columns. For a capacity of
    // 1048576 and an align of 64, the unit is 257 bytes.
    const uint64_t unit = std::max<uint64_t>(align_, capacity_ / 4096 + 1);
    std::vector<size_t> chosen;
    for (size_t s = 0; s < order.size();) {
      size_t e = s;
      int64_t until = c_[order[s]].first;
      while (e < order.size() && c_[order[e]].first == c_[order[s]].first) until = std::max(until, c_[order[e++]].last);
      uint64_t used = 0;
      // used is the peak of aligned chosen bytes alive at any point of the group's span. It
      // ignores fragmentation, which is why fits() checks each pick again.
      for (int64_t t = c_[order[s]].first; t <= until; ++t) {
        uint64_t at = 0;
        for (size_t i : chosen)
          if (c_[i].first <= t && t <= c_[i].last) at += AlignUp(c_[i].bytes, align_);
        used = std::max(used, at);
      }
      const size_t room = used >= capacity_ ? 0 : static_cast<size_t>((capacity_ - used) / unit);
      const size_t n = e - s;
      // best[k][w]: the best score of the first k items within w units.
      std::vector<std::vector<uint64_t>> best(n + 1, std::vector<uint64_t>(room + 1, 0));
      for (size_t k = 1; k <= n; ++k) {
        const OcmCandidate& item = c_[order[s + k - 1]];
        // This is the item's aligned size in units, rounded up.
        uint64_t w = AlignUp(item.bytes, align_) / unit + (AlignUp(item.bytes, align_) % unit != 0);
        for (size_t r = 0; r <= room; ++r) {
          best[k][r] = best[k - 1][r];
          if (w <= r) best[k][r] = std::max(best[k][r], best[k - 1][r - w] + item.score);
        }
      }
      std::vector<size_t> picked;
      for (size_t k = n, r = room; k > 0; --k) {
        // An unchanged score means item k was not taken at this room, so the room stays the same.
        if (best[k][r] == best[k - 1][r]) continue;
        const OcmCandidate& item = c_[order[s + k - 1]];
        r -= AlignUp(item.bytes, align_) / unit + (AlignUp(item.bytes, align_) % unit != 0);
        picked.push_back(order[s + k - 1]);
      }
      // The knapsack estimate can overshoot, so picks are confirmed with the highest scores first.
      std::sort(picked.begin(), picked.end(), [&](size_t a, size_t b) { return c_[a].score > c_[b].score; });
      for (size_t i : picked) {
        chosen.push_back(i);
        if (!fits(chosen)) chosen.pop_back();
      }
      s = e;
    }
    return chosen;
  }

  // In order of production every value comes on chip; when they no longer fit, the value
  // of lowest score among those alive with the newcomer leaves.
  std::vector<size_t> evictByScore() const {
    std::vector<size_t> order = indexes();
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return c_[a].first != c_[b].first ? c_[a].first < c_[b].first : c_[a].v_id < c_[b].v_id;
    });
    std::vector<size_t> chosen;
    for (size_t i : order) {
      chosen.push_back(i);
      while (!fits(chosen)) {
        auto worst = chosen.end();
        for (auto it = chosen.begin(); it != chosen.end(); ++it) {
          const OcmCandidate& x = c_[*it];
          // Only values alive during some part of the newcomer's lifetime can free room it needs.
          // Among equal scores, the higher v_id leaves first.
          if (x.last < c_[i].first || x.first > c_[i].last) continue;
          if (worst == chosen.end() || x.score < c_[*worst].score ||
              (x.score == c_[*worst].score && x.v_id > c_[*worst].v_id))
            worst = it;
        }
        chosen.erase(worst);  // the newcomer itself is always a candidate
      }
    }
    return chosen;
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

// For a scheme without a case, the set stays empty, so the score is 0 and no ids are returned.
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

}  // namespace norvik::accel::detail
