/*
 * Keeps the simulator's items in a vector, indexed by case-folded url, property and argument, and
 * counts the items that carry each event id. The constructor fills in missing ids and builds both
 * maps once; Find returns pointers into the vector.
 */
#include "tools/sim/sim_items.h"

#include <algorithm>
#include <set>

#include "platform/codepage.h"
#include "platform/text_rules.h"

std::string FoldCase(std::string_view text) { return WideToAnsi(UpperCase(AnsiToWide(text))); }

std::string_view UrlPastAddress(std::string_view url) {
  if (url.empty() || url.front() != '/') return url;
  const size_t next = url.find('/', 1);
  return next == std::string_view::npos ? std::string_view{} : url.substr(next);
}

ItemStore::ItemStore(std::vector<SimItem> items) : items_(std::move(items)) {
  std::set<ULONG> used;
  for (const SimItem& item : items_) {
    if (item.eventId != 0) used.insert(item.eventId);
  }
  // Free ids are handed out in item order from 1 upward. With ids 1 and 3 taken, two items without
  // an id get 2 and 4.
  ULONG next = 1;
  for (SimItem& item : items_) {
    if (item.eventId != 0) continue;
    while (used.count(next) != 0) ++next;
    item.eventId = next;
    used.insert(next);
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    // emplace keeps the first item for each key, so a later item with the same folded key is never
    // found.
    index_.emplace(Fold({items_[i].url, items_[i].property, items_[i].argument}), i);
    ++itemsPerEvent_[items_[i].eventId];
  }
}

ItemStore::FoldedKey ItemStore::Fold(const ItemKey& key) {
  return {FoldCase(key.url), FoldCase(key.property), FoldCase(key.argument)};
}

SimItem* ItemStore::Find(const ItemKey& key) {
  const auto it = index_.find(Fold(key));
  return it == index_.end() ? nullptr : &items_[it->second];
}

bool ItemStore::Shared(ULONG eventId) const {
  const auto it = itemsPerEvent_.find(eventId);
  return it != itemsPerEvent_.end() && it->second > 1;
}
