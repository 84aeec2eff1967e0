// The ids of groups named in settings (ClientGroup, AdminGroup), looked up once per
// name and kept for the life of the process: a membership check never opens the group
// database again, so a server out of descriptors still tells members from strangers.
// A group made after the first lookup is seen after a restart.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The id of the group called name; nullopt for an empty or unknown name.
std::optional<gid_t> GroupIdOf(const std::string& name);
