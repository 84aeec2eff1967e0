// Server settings published for a test's scope, the previous ones published again
// at its end.
#pragma once

#include "common/server_settings.h"

// Publishes server settings for as long as it lives.
class ScopedSettings {
 public:
  explicit ScopedSettings(const ServerSettings& settings) : previous_(CurrentServerSettings()) {
    PublishServerSettings(settings);
  }
  ~ScopedSettings() { PublishServerSettings(previous_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  ServerSettings previous_;
};
