#include "common/server_settings.h"

#include <mutex>

namespace {

std::mutex g_settingsMutex;  // guards Settings(); a leaf lock

ServerSettings& Settings() {
  static ServerSettings* settings = new ServerSettings();  // lives until the process ends
  return *settings;
}

}  // namespace

ServerSettings CurrentServerSettings() {
  std::lock_guard<std::mutex> hold(g_settingsMutex);
  return Settings();
}

void PublishServerSettings(const ServerSettings& settings) {
  std::lock_guard<std::mutex> hold(g_settingsMutex);
  Settings() = settings;
}
