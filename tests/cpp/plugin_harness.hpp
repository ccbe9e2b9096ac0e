// What a plugin test needs to call a plugin as the dispatcher does: one road's dictionary engine,
// dedup engine and arena, and a slice around the text.
#pragma once
#include <memory>
#include <string_view>

#include "core/dedup_engine/dedup_engine.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::testing {

class PluginHarness {
 public:
  PluginHarness()
      : manager_(core::dictionary_manager::DictionaryManager::create()),
        dict_(core::dictionary_engine::DictionaryEngine::with_manager(manager_)) {}

  static core::text_slicer::Slice slice_of(std::string_view text) {
    core::text_slicer::Slice slice;
    slice.text = core::utils::CowText::borrowed(text);
    return slice;
  }

  core::plugin_dispatcher::Detection detect(const core::plugin_dispatcher::Plugin& plugin, std::string_view text) {
    return plugin.detect(slice_of(text));
  }

  core::plugin_dispatcher::CompressOutcome compress(const core::plugin_dispatcher::Plugin& plugin,
                                                    std::string_view text) {
    return plugin.compress(slice_of(text), dict_, dedup_, arena_);
  }

  core::dictionary_engine::DictionaryEngine& dict() { return dict_; }

 private:
  std::shared_ptr<core::dictionary_manager::DictionaryManager> manager_;
  core::dictionary_engine::DictionaryEngine dict_;
  core::dedup_engine::DedupEngine dedup_;
  core::utils::Arena arena_;
};

}  // namespace ql::testing
