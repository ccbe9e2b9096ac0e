// The plugin registry: the fixed, ordered table of the 47 plugins and the list built from it.
//
// The order is behaviour: it is the order plugins are offered `unwrap`, the order candidates are collected
// before ranking, the tie-break among equal candidates, and the order rehydration keeps among plugins of
// equal priority. Every row names its plugin, priority and type; a row whose plugin is not part of this
// build has no factory and is left out of the list, so no stand-in ever answers for a missing plugin.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::registry {

using PluginBox = std::unique_ptr<core::plugin_dispatcher::Plugin>;
using PluginFactory = PluginBox (*)();

struct PluginEntry {
  std::string_view type_name;  // the C++ class, e.g. "GenericTextPlugin"
  std::string_view name;       // what the plugin's `name` answers
  uint8_t priority;            // what the plugin's `priority` answers
  PluginFactory make;          // builds the plugin with its registry settings; null when not built yet
};

inline constexpr size_t kPluginCount = 47;

// The 47 rows in registry order.
const std::array<PluginEntry, kPluginCount>& plugin_table();

// A fresh list of the plugins that exist in this build, in registry order; nothing is shared between
// calls.
std::vector<PluginBox> get_plugins();

// The list compress and decompress use: the plugins of get_plugins, built once per process and shared by
// every call and thread (each box forwards to the shared plugin and keeps it alive). Building them reads
// the user's files (redaction rules and allowlist, version-control overrides, and the files named by
// their variables); before handing the list out, those files are looked at (stat, no read) and the
// plugins are built afresh only when one of them, or a variable naming one, changed.
std::vector<PluginBox> shared_plugins();

}  // namespace ql::registry
