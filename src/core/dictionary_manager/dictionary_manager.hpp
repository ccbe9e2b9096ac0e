// The shared store that hands out dictionary keys during one compression call.
//
// One manager exists per call; every road and parallel chunk shares it (std::shared_ptr) and asks it for
// the key of a path ($P<n>), package ($PK<n>), repeated text ($M<n>) or compile command ($C<n>). The same
// text always gets the same key. Each kind is numbered by its own counter from 1; a thread takes numbers
// in blocks of 100 that are valid only for the manager that issued them, so a thread working alone numbers
// 1, 2, 3, ... without gaps and a new manager starts again at 1.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/utils/sharded_map.hpp"

namespace ql::core::dictionary_manager {

using dictionary_engine::Dictionary;
using dictionary_engine::StringMap;

// The four kinds of keys the manager numbers; directory keys are made only by the snapshot.
enum class KeyKind : uint8_t { Path = 0, Package = 1, Macro = 2, CompileCommand = 3 };
inline constexpr int kKeyKindCount = 4;

// The tag stored with every entry: a macro is Important when its text, lower-cased, holds "error",
// "fail", "exception" or "warning", Noise otherwise; every other kind is Plain.
enum class DictCategory : uint8_t { Plain = 0, Important = 1, Noise = 2 };
DictCategory category_for(KeyKind kind, std::string_view text);
inline constexpr uint64_t kIdBlockSize = 100;

// "$P", "$PK", "$M" or "$C".
std::string_view key_prefix(KeyKind kind);
// The kind's prefix then the number in decimal ("$P12").
std::string numbered_key(KeyKind kind, uint64_t number);

struct DictEntry {
  std::string value;
  DictCategory category = DictCategory::Plain;
};

// The directory tree a snapshot builds from the stored absolute paths. It is kept flat (node 0 is the
// root, children refer to nodes by index) so that neither building, walking nor dropping it recurses,
// however deep the stored paths go.
struct TrieNode {
  std::map<std::string, size_t, std::less<>> children;  // segment -> node index, ascending byte order
  uint64_t count = 0;  // stored absolute paths that pass through or end at this node
};

struct DirectoryTree {
  std::vector<TrieNode> nodes{1};
  // Adds one absolute, normalised path: the root and every node along its non-empty segments count it.
  void insert(std::string_view normalized);
};

// Every '\' turned into '/', then every run of '/' collapsed into one.
std::string normalize_path_separators(std::string_view text);

class DictionaryManager;

// A key as handed out, with the text the manager keeps under it (see DictionaryManager::stored_value), or
// nullptr where it keeps none (a text that does not qualify comes back as its own key, seldom stored).
struct StoredKey {
  std::string key;
  const std::string* value = nullptr;
};

// A key of one kind by its number; `unstored`: a number drawn for a key that lives only in the text.
struct KeyDraw {
  KeyKind kind;
  bool unstored;
  uint64_t number;
};

// While open on a thread: every key that thread asks one manager for (drawn anew or found), and every
// unstored number it draws, in the order it first asks for each. Threads that share a manager draw
// numbers in whatever order they run; the logs of stretches of a text read one after the other, joined in
// the text's order, give the order one thread reading the whole text would have drawn them in. Logs
// nest: closing one puts back the log the thread had open before.
class DrawLog {
 public:
  explicit DrawLog(const DictionaryManager& manager);
  ~DrawLog();
  DrawLog(const DrawLog&) = delete;
  DrawLog& operator=(const DrawLog&) = delete;

  // The key's first use on this thread's open log for `manager`, if any; a text that is not a key of
  // the kind is left out.
  static void note(const DictionaryManager& manager, KeyKind kind, std::string_view key);
  static void note(const DictionaryManager& manager, KeyKind kind, uint64_t number, bool unstored = false);

  std::vector<KeyDraw> take() { return std::move(draws_); }

 private:
  // Whether the key was noted before; notes it.
  bool seen(KeyKind kind, uint64_t number);

  const DictionaryManager* manager_;
  DrawLog* previous_;
  std::vector<KeyDraw> draws_;
  // The numbers noted, per kind: a bit each from `first_` on (the manager's numbers lie close together
  // there), a set for any below it.
  uint64_t first_;
  std::vector<uint64_t> seen_bits_[kKeyKindCount];
  std::unordered_set<uint64_t> seen_below_;  // number * kKeyKindCount + kind
};

class DictionaryManager {
 public:
  DictionaryManager();
  ~DictionaryManager();
  DictionaryManager(const DictionaryManager&) = delete;
  DictionaryManager& operator=(const DictionaryManager&) = delete;

  static std::shared_ptr<DictionaryManager> create() { return std::make_shared<DictionaryManager>(); }

  // Unique within the process; never 0.
  uint64_t instance_id() const { return instance_id_; }

  // The key of the text, or a copy of the text when it does not qualify:
  // paths need 10 bytes or more and must not start with '$'; macros need 10 bytes; packages 5 bytes.
  std::string get_or_add_path(std::string_view text);
  std::string get_or_add_macro(std::string_view text);
  std::string get_or_add_package(std::string_view text);

  // get_or_add_macro for a text whose XXH3 hash (utils::HashedText's) is known already, answering with
  // where its text is stored as well: the text is neither hashed nor looked up again.
  StoredKey get_or_add_macro_hashed(std::string_view text, uint64_t xxh3);

  // get_or_add_macro for each text in order; the keys are dropped.
  void add_macros(std::vector<std::string> texts);
  // Stores each command of 10 bytes or more not yet known under a new "$C<n>" key.
  void add_compile_commands(std::vector<std::string> commands);

  // The value stored under a whole key of the given kind ("$P3" for KeyKind::Path).
  std::optional<std::string> value_of(KeyKind kind, std::string_view key) const;
  // Whether `key` is stored with exactly `text` as its value (no copy made).
  bool holds(KeyKind kind, std::string_view key, std::string_view text) const;
  // The value stored under `key`, where the manager keeps it, or nullptr. A stored value is never
  // replaced nor removed, so the pointer stays valid, and its text unchanged, while the manager lives.
  const std::string* stored_value(KeyKind kind, std::string_view key) const;
  // The key already given to a text, without adding it.
  std::optional<std::string> key_of(KeyKind kind, std::string_view text) const;
  size_t size(KeyKind kind) const;

  // The output dictionary: the four maps copied, absolute paths grouped under new "$D<n>" directory keys.
  // Reads the manager without changing it.
  Dictionary snapshot() const;
  // The same dictionary, its texts moved out of the manager rather than copied: the manager is left
  // empty, each entry let go as it is taken, so the dictionary is never held twice. For the call's last
  // use of the manager: no key or stored text may be asked for after it (stored_value's texts go too),
  // though the counters and reserved numbers stay.
  Dictionary take_snapshot();

  // Key numbers never to be issued: the text being compressed already holds look-alikes such as "$P3"
  // or "$D2" that rehydration, which resolves tokens anywhere in the text, would otherwise replace. A
  // kind's counter (and the snapshot's directory numbering) steps over reserved numbers; each thread's
  // block of 100 still comes from the shared counter, so keys stay unique. Reserve before any key is
  // drawn: the sets are read without a lock.
  void reserve_numbers(KeyKind kind, std::vector<uint64_t> numbers);
  void reserve_directory_numbers(std::vector<uint64_t> numbers);
  bool is_reserved(KeyKind kind, uint64_t number) const;

  // Every number drawn from now on, of every kind, is `first` or more (numbers already drawn are not
  // taken back, and a thread's block below `first` is left). Call it while no other thread draws.
  void number_from(uint64_t first);

  // A number of the kind's sequence that no key of this manager will ever carry: taken from the same
  // counter (so reserved numbers are stepped over) but never stored. For keys that live only inside one
  // text, such as an inline path block, and must not be read as one of the manager's keys.
  uint64_t issue_unstored_number(KeyKind kind) {
    const uint64_t n = next_number(kind);
    DrawLog::note(*this, kind, n, true);
    return n;
  }

  // Gives directory keys to the qualifying nodes of the subtree below `tree.nodes[node]` (depth first, children in ascending
  // byte order). `parent_key` is the key of the nearest keyed directory above (empty at the top), `path`
  // the segments from there down to `node` joined by '/', `counter` the next directory number.
  static void extract_directories(const DirectoryTree& tree, size_t node, std::string_view parent_key,
                                  std::string_view path, uint64_t& counter, StringMap& directories);
  // The same, stepping over the numbers in `reserved` (sorted ascending).
  static void extract_directories(const DirectoryTree& tree, size_t node, std::string_view parent_key,
                                  std::string_view path, uint64_t& counter, StringMap& directories,
                                  const std::vector<uint64_t>& reserved);

 private:
  // Keyed by the made key, whose number comes from the kind's counter: the parallel road's workers each
  // write keys of their own texts, and with a few shards they met on one shard lock so often that the
  // threads slept on it and were woken again (more so with two calls at once, each with a pool's share).
  // The reverse map needs no more: its writers take texts split by the bits that pick its shard.
  using MainMap = utils::ShardedMap<std::string, DictEntry, utils::TextHash, 256>;
  // A stored text's key, its number, and the main entry's value it is stored in (valid while the manager
  // lives, see stored_value).
  struct KeyRef {
    std::string key;
    const std::string* value = nullptr;
    uint64_t number = 0;
  };
  // A reverse map key: a view of a main map value with its text hash beside it, so that neither linking
  // an entry in nor growing a shard's table reads the (often long) text again.
  struct StoredText {
    std::string_view text;
    size_t hash = 0;
    friend bool operator==(const StoredText& a, const StoredText& b) { return a.text == b.text; }
    friend bool operator==(const StoredText& a, std::string_view b) { return a.text == b; }
    friend bool operator==(const StoredText& a, const utils::HashedText& b) { return a.text == b.text; }
  };
  // The same hash as utils::TextHash gives the text, read from the key rather than worked out again.
  struct StoredTextHash {
    using is_transparent = void;
    size_t operator()(const StoredText& key) const noexcept { return key.hash; }
    size_t operator()(const utils::HashedText& text) const noexcept { return text.hash; }
    size_t operator()(std::string_view text) const noexcept { return utils::TextHash{}(text); }
  };
  // The reverse map's keys are views of the main map's values (see get_or_add).
  using ReverseMap = utils::ShardedMap<StoredText, KeyRef, StoredTextHash>;

  struct KindStore {
    MainMap main;        // key -> (value, category)
    ReverseMap reverse;  // value -> key
    std::atomic<uint64_t> counter{1};
  };

  std::string get_or_add(KeyKind kind, std::string_view text);
  // The key of `text` and where its stored text lies; `want_value`: that place is wanted for a text that
  // does not qualify too (a lookup of the text as a key).
  StoredKey get_or_add(KeyKind kind, const utils::HashedText& text, bool want_value);
  uint64_t next_number(KeyKind kind);
  KindStore& store(KeyKind kind) { return stores_[static_cast<int>(kind)]; }
  const KindStore& store(KeyKind kind) const { return stores_[static_cast<int>(kind)]; }
  // A kind's entries as a map: copied, or, with `taken` (the same store, writable), moved out and the
  // store emptied.
  static StringMap values_of(const KindStore& store, KindStore* taken);
  // The snapshot; `taken`: this manager, when its entries are moved out.
  Dictionary dictionary_of(DictionaryManager* taken) const;
  void snapshot_paths(Dictionary& out, StringMap paths) const;

  KindStore stores_[kKeyKindCount];
  // Sorted, unique reserved numbers per kind and for directory keys.
  std::vector<uint64_t> reserved_[kKeyKindCount];
  std::vector<uint64_t> reserved_directories_;
  friend class DrawLog;
  uint64_t first_number_ = 1;  // the least number next_number hands out
  uint64_t instance_id_;
};

}  // namespace ql::core::dictionary_manager
