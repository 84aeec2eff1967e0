// The settings of the whole server, with their defaults: this is the one place the
// defaults live. The host reads the configuration file into them once at start-up
// (before any session exists) and publishes them; sessions take a copy when they
// are made.
#pragma once

#include <string>

#include "platform/win_types.h"

// Priority classes, with the values the configuration and the trace lines use.
constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;

struct ServerSettings {
  DWORD sendInterval = 4000;      // "AYASendInterval": the link's send interval, ms
  DWORD receiveInterval = 16000;  // "AYARcvInterval": the link's receive interval, ms
  DWORD priorityClass = HIGH_PRIORITY_CLASS;  // "SrvPriority"
  bool eventDbCache = true;                   // "EventDbCache": GET may be answered from the event database
  // "FtpDefaultUser" / "FtpDefaultPassword": the FTP credentials a session gives the
  // file transfer component first, and falls back to when the controller's answer
  // to the credentials request is unusable.
  std::u16string ftpDefaultUser = u"celox";
  std::u16string ftpDefaultPassword = u"vindel";
  // "FtpDefaultNetworks": the networks (blank-separated, address/prefix) whose
  // controllers may be given the default FTP credentials; a controller elsewhere, or
  // any controller when the list does not read, gets none.
  std::u16string ftpDefaultNetworks = u"10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 fc00::/7";
  // "ClientGroup": besides the server's own user and root, members of this group may
  // connect to the server's socket.
  std::u16string clientGroup = u"robbrennic";
  // "AdminGroup": besides the server's own user and root, members of this group may
  // use the process-wide controls (trace level, dumps, the FTP password). Empty: no
  // one else.
  std::u16string adminGroup;

  // What one client may take of the server; past each bound the client waits or is
  // refused, never the others.
  // "MaxClientCalls": calls of one connection running or waiting for a call thread;
  // past it the connection's further frames wait unread until one of its calls ends.
  DWORD maxClientCalls = 16;
  // "MaxClientInputBytes": bytes one connection has in calls not yet ended and in a
  // frame not yet received whole; past it its frames wait unread. Never below one
  // largest frame.
  DWORD maxClientInputBytes = 8u << 20;
  // "FrameCompletionTime": ms a connection may take to send the rest of a frame it
  // started; past it the connection is closed.
  DWORD frameCompletionMs = 10000;
  // "MaxConnectionsPerUser": open connections of one user; past it a new one is
  // closed at once.
  DWORD maxConnectionsPerUser = 64;
  // "MaxClientScanners": scanner objects one connection may have made and still hold.
  DWORD maxClientScanners = 8;
  // "MaxClientServerObjects": server objects (controllers) one connection may have
  // made that still exist.
  DWORD maxClientServerObjects = 64;
};

// HKEY_LOCAL_MACHINE's key of the server's settings (ConfigDir, SocketPath).
inline constexpr char16_t kServerSettingsKeyPath[] = u"Software\\Vandor\\Fellmark\\Celox";

// The settings in force (the defaults until the host publishes the configuration).
ServerSettings CurrentServerSettings();
void PublishServerSettings(const ServerSettings& settings);
