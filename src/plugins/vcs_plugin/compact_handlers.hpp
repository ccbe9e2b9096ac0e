// The compactors of the compact mode, found by the handler name the routing tables give.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace ql::core::dictionary_engine {
class DictionaryEngine;
}

namespace ql::plugins::vcs_plugin {

// Takes the whole echoed text of one command and gives its compact form.
using Compactor = std::string (*)(std::string_view text);
// The same for a compactor that writes dictionary keys: it draws them from the road's engine.
using DictCompactor = std::string (*)(std::string_view text, core::dictionary_engine::DictionaryEngine& dict);

struct NamedCompactor {
  std::string_view handler;  // as the routing tables write it, e.g. "vcs_git_plugin::compact_git_log_enhanced"
  Compactor run;
  DictCompactor run_with_dict = nullptr;  // set in place of `run` by a compactor that writes keys
};

// The compactor built for a handler name; nullptr for one not built (the row's "none recognised" answer
// then applies).
Compactor compactor_named(std::string_view handler);
// The key-writing compactor built for a handler name; nullptr for any other.
DictCompactor dict_compactor_named(std::string_view handler);

}  // namespace ql::plugins::vcs_plugin
