// The controller's data items and their event ids. Owned by SimController, used on
// the simulator's I/O thread only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tools/sim/sim_config.h"

// The same text with every character upper-cased by the platform's one rule
// (Windows-1252 in, Windows-1252 out, same length).
std::string FoldCase(std::string_view text);

// The url the server sends with the controller's address cut off: "/1.2.3.4/A/B"
// gives "/A/B", "/1.2.3.4" gives "".
std::string_view UrlPastAddress(std::string_view url);

struct ItemKey {
  std::string url;  // past the address
  std::string property;
  std::string argument;
};

class ItemStore {
 public:
  // Gives every item without an event id one that no other item uses.
  explicit ItemStore(std::vector<SimItem> items);

  SimItem* Find(const ItemKey& key);
  // Whether more than one item carries `eventId`.
  bool Shared(ULONG eventId) const;
  std::vector<SimItem>& Items() { return items_; }

 private:
  using FoldedKey = std::tuple<std::string, std::string, std::string>;
  static FoldedKey Fold(const ItemKey& key);

  std::vector<SimItem> items_;
  std::map<FoldedKey, size_t> index_;
  std::map<ULONG, int> itemsPerEvent_;
};
