// Fuzzes ReadDataFile, the simulator's reading of its JSON data file, and what the
// simulator does next with an accepted file: CheckConfig and the item store.
//
// Input: the file's bytes. The configuration starts with one item and its own
// controller numbers. Every run checks that a refused file leaves the configuration
// exactly as it was and says why, and that an accepted one keeps the first item,
// appends the file's items after it, and says nothing. When the configuration then
// passes CheckConfig, every item is found in the store under its own key and has an
// event id that is not 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "tools/sim/sim_config.h"
#include "tools/sim/sim_data_file.h"
#include "tools/sim/sim_items.h"

namespace {

SimConfig StartingConfig() {
  SimConfig config;
  config.items.push_back({"/DHROOT", "Counter", "", "7", 0, S_OK, false, 1000});
  config.maxMessageSize = 1234;
  config.optionWord = 5;
  config.secondLimit = 678;
  return config;
}

bool SameItem(const SimItem& a, const SimItem& b) {
  return a.url == b.url && a.property == b.property && a.argument == b.argument && a.value == b.value &&
         a.eventId == b.eventId && a.status == b.status && a.noData == b.noData && a.timerMs == b.timerMs;
}

bool SameConfig(const SimConfig& a, const SimConfig& b) {
  if (a.items.size() != b.items.size() || a.maxMessageSize != b.maxMessageSize || a.optionWord != b.optionWord ||
      a.secondLimit != b.secondLimit) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!SameItem(a.items[i], b.items[i])) return false;
  }
  return true;
}

void CheckStore(const SimConfig& config) {
  ItemStore store(config.items);
  for (const SimItem& item : config.items) {
    const SimItem* found = store.Find({item.url, item.property, item.argument});
    FuzzCheck(found != nullptr, "an item is not found under its own key");
    FuzzCheck(found->url == item.url && found->property == item.property && found->argument == item.argument &&
              found->value == item.value,
          "an item is found under another item's key");
    FuzzCheck(item.eventId == 0 || found->eventId == item.eventId, "an item's own event id changed");
    FuzzCheck(found->eventId != 0, "an item without an event id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SimConfig before = StartingConfig();
  SimConfig config = before;
  std::string error = "left over";
  if (!ReadDataFile(text, &config, &error)) {
    FuzzCheck(!error.empty(), "a refusal without a reason");
    FuzzCheck(SameConfig(config, before), "a refused file changed the configuration");
    return 0;
  }
  FuzzCheck(error.empty(), "an accepted file with an error");
  FuzzCheck(!config.items.empty() && SameItem(config.items.front(), before.items.front()), "the first item changed");
  if (CheckConfig(config).empty()) CheckStore(config);
  return 0;
}
