// Every tool's compactors, gathered once. A tool's folder gives its list as `compactors()`; add one
// include and one line below per tool.
#include "plugins/vcs_plugin/compact_handlers.hpp"

#include <algorithm>
#include <vector>

#include "plugins/vcs_az_plugin/compact.hpp"
#include "plugins/vcs_bitbucket_plugin/compact.hpp"
#include "plugins/vcs_bzr_plugin/bzr_compact.hpp"
#include "plugins/vcs_cvs_plugin/compactors.hpp"
#include "plugins/vcs_darcs_plugin/darcs_compact.hpp"
#include "plugins/vcs_fossil_plugin/fossil_compact.hpp"
#include "plugins/vcs_gerrit_plugin/compact.hpp"
#include "plugins/vcs_gh_plugin/compact.hpp"
#include "plugins/vcs_git_plugin/compactors.hpp"
#include "plugins/vcs_glab_plugin/compact.hpp"
#include "plugins/vcs_hg_plugin/methods.hpp"
#include "plugins/vcs_p4_plugin/compactors.hpp"
#include "plugins/vcs_repo_plugin/compact.hpp"
#include "plugins/vcs_svn_plugin/parser.hpp"

namespace ql::plugins::vcs_plugin {

namespace {

// Gathers the lists of all tools into one vector, built on the first call and shared by every
// later lookup. It is const from then on, so pointers into it stay valid until static destruction
// at program exit.
const std::vector<NamedCompactor>& all_compactors() {
  static const std::vector<NamedCompactor> all = [] {
    std::vector<NamedCompactor> out;
    // Entries are copied, but each `handler` is only a view, so the characters it points to must
    // outlive this table.
    const auto add = [&out](std::span<const NamedCompactor> list) { out.insert(out.end(), list.begin(), list.end()); };
    // one line per tool: add(vcs_<tool>_plugin::compactors());
    add(vcs_git_plugin::compactors());
    add(vcs_gh_plugin::compactors());
    add(vcs_glab_plugin::compactors());
    add(vcs_bitbucket_plugin::compactors());
    add(vcs_az_plugin::compactors());
    add(vcs_gerrit_plugin::compactors());
    add(vcs_repo_plugin::compactors());
    add(vcs_hg_plugin::compactors());
    add(vcs_bzr_plugin::compactors());
    add(vcs_fossil_plugin::compactors());
    add(vcs_darcs_plugin::compactors());
    add(vcs_cvs_plugin::compactors());
    add(vcs_p4_plugin::compactors());
    add(vcs_svn_plugin::compactors());
    // The binary search in `named` needs this order. Handler names must be unique across tools:
    // std::sort leaves equal names in no fixed order, and a lookup returns just one of them.
    std::sort(out.begin(), out.end(),
              [](const NamedCompactor& a, const NamedCompactor& b) { return a.handler < b.handler; });
    return out;
  }();
  return all;
}

const NamedCompactor* named(std::string_view handler) {
  const auto& all = all_compactors();
  // Finds the first entry not less than `handler`, so a missing name lands on its next greater
  // neighbour or on the end; hence both checks below.
  const auto it = std::lower_bound(all.begin(), all.end(), handler,
                                   [](const NamedCompactor& a, std::string_view h) { return a.handler < h; });
  return it != all.end() && it->handler == handler ? &*it : nullptr;
}

}  // namespace

Compactor compactor_named(std::string_view handler) {
  const NamedCompactor* n = named(handler);
  // Null has two causes here: no entry has the name, or the entry found has no `run` because it
  // sets `run_with_dict`.
  return n ? n->run : nullptr;
}

DictCompactor dict_compactor_named(std::string_view handler) {
  const NamedCompactor* n = named(handler);
  // An entry that leaves `run_with_dict` at its default gives nullptr, just as an unknown name
  // does.
  return n ? n->run_with_dict : nullptr;
}

}  // namespace ql::plugins::vcs_plugin
