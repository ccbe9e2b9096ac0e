// The compact mode from a test: a text through VcsPlugin::compress_text with the mode on for this thread,
// on an engine with its own dictionary manager.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::test {

struct Compacted {
  std::string text, mode;  // mode "-" when the plugin wrote none
};

inline Compacted compact_mode_on(std::string_view text, uint8_t profile = 0) {
  static const plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, profile);
  auto engine = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
  core::utils::Arena arena;
  auto [out, meta] = plugin.compress_text(text, engine, arena);
  const auto mode = meta.find("mode");
  return {out, mode == meta.end() ? "-" : mode->second};
}

}  // namespace ql::test
